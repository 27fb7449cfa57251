/*
 * Reads typed members out of parsed JSON and reports a missing member, a wrong type or an unfit
 * number as DecodeError. A text goes through parseJson, its root through requireObject, and the
 * readers then take members by key. They all look up through member, where null counts as absent:
 * the optional readers give none for it and the required ones throw. A present value of the wrong
 * type throws in both.
 */
#include "clients/linux/Shared/common/json_decode.hpp"

#include <cmath>
#include <limits>

namespace nv::app {

Json parseJson(std::string_view text) {
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) throw DecodeError("The data couldn't be read because it isn't in the correct format.");
  return j;
}

const Json& requireObject(const Json& j) {
  if (!j.is_object()) throw DecodeError("Expected to decode Dictionary but found another type.");
  return j;
}

// The pointer leads into obj, so it holds only while obj lives and is not changed.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

static const Json& required(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (!m) throw DecodeError(std::string("No value associated with key \"") + key + "\".");
  return *m;
}

std::string requireString(const Json& obj, const char* key) {
  const Json& v = required(obj, key);
  if (!v.is_string()) throw DecodeError(std::string("Expected String for key \"") + key + "\".");
  return v.get<std::string>();
}

std::optional<std::string> optionalString(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw DecodeError(std::string("Expected String for key \"") + key + "\".");
  return v->get<std::string>();
}

int64_t asInt64(const Json& v, const char* what) {
  if (v.is_number_integer()) {
    // Without this check 9223372036854775808 would come out as a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      throw DecodeError(std::string("Number for \"") + what + "\" does not fit in Int64.");
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    // A number written with a fraction or exponent still decodes when it is a whole number.
    double d = v.get<double>();
    // The upper bound is exclusive because 2^63 is exact as a double but one more than int64_t
    // holds; -2^63 fits and is allowed. So 1e3 gives 1000 and 2.5 throws. Above 2^53 the double
    // may already be rounded: 9007199254740993.0 gives 9007199254740992.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return int64_t(d);
    throw DecodeError(std::string("Number for \"") + what + "\" is not a whole Int64.");
  }
  // Nothing is converted from other types: the text "7" and the flag true both end here.
  throw DecodeError(std::string("Expected Int64 for \"") + what + "\".");
}

int64_t requireInt64(const Json& obj, const char* key) { return asInt64(required(obj, key), key); }

bool requireBool(const Json& obj, const char* key) {
  const Json& v = required(obj, key);
  if (!v.is_boolean()) throw DecodeError(std::string("Expected Bool for key \"") + key + "\".");
  return v.get<bool>();
}

// Callers can tell an absent flag from one that is false.
std::optional<bool> optionalBool(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw DecodeError(std::string("Expected Bool for key \"") + key + "\".");
  return v->get<bool>();
}

// Shared by both UUID readers, so a malformed UUID throws even where the member is optional.
static UUID toUUID(const Json& v, const char* key) {
  if (!v.is_string()) throw DecodeError(std::string("Expected String for key \"") + key + "\".");
  auto u = UUID::parse(v.get<std::string>());
  if (!u) throw DecodeError(std::string("Attempted to decode UUID from invalid UUID string for \"") + key + "\".");
  return *u;
}

UUID requireUUID(const Json& obj, const char* key) { return toUUID(required(obj, key), key); }

std::optional<UUID> optionalUUID(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  return toUUID(*v, key);
}

}  // namespace nv::app
