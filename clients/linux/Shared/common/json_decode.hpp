// Reading the application's own JSON with the platform decoder's rules: exact key names,
// unknown keys ignored, null the same as missing for optional keys, no type coercion.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "clients/linux/Shared/common/uuid.hpp"

namespace nv::app {

// The decoder's own error: passed on unchanged by the callers.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Json = nlohmann::json;

Json parseJson(std::string_view text);  // throws DecodeError
const Json& requireObject(const Json& j);
std::string requireString(const Json& obj, const char* key);
std::optional<std::string> optionalString(const Json& obj, const char* key);
int64_t requireInt64(const Json& obj, const char* key);
bool requireBool(const Json& obj, const char* key);
std::optional<bool> optionalBool(const Json& obj, const char* key);
UUID requireUUID(const Json& obj, const char* key);
std::optional<UUID> optionalUUID(const Json& obj, const char* key);
// A present, non-null member, or null when it is missing or null.
const Json* member(const Json& obj, const char* key);
int64_t asInt64(const Json& v, const char* what);

}  // namespace nv::app
