/*
 * Turns provider values, configurations, errors and replies into the JSON of the tunnel protocol
 * and back. An incoming body starts at parse, which yields an object for the decoders and member
 * readers; these throw WireError on a wrong shape. Outgoing objects come from encode, ok and
 * refusal, and serialize makes them bytes. The receiver of a reply passes it through checked,
 * which turns a refusal back into a ProviderError, so both sides must agree on the reason words.
 */
#include "clients/linux/Platform/tunnel/wire.hpp"

#include "core/base/base64.hpp"

namespace nv::platform::wire {

namespace {

const char* reasonWord(ProviderError::Reason r) {
  switch (r) {
    case ProviderError::Reason::unreachable: return "unreachable";
    case ProviderError::Reason::forbidden: return "forbidden";
    case ProviderError::Reason::policy: return "policy";
    case ProviderError::Reason::refused: return "refused";
    case ProviderError::Reason::unreadable: return "unreadable";
  }
  return "refused";
}

// Any other word, "unreachable" included, reads as refused, so an unknown reason still ends as a
// refusal.
ProviderError::Reason reasonOf(const std::string& w) {
  if (w == "forbidden") return ProviderError::Reason::forbidden;
  if (w == "policy") return ProviderError::Reason::policy;
  if (w == "unreadable") return ProviderError::Reason::unreadable;
  return ProviderError::Reason::refused;
}

}  // namespace

Json encode(const ProviderValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        // The wrapping object lets decodeValue tell a byte string from a text.
        if constexpr (std::is_same_v<T, Bytes>) return Json{{"base64", base64::encode(x)}};
        else return Json(x);
      },
      v);
}

ProviderValue decodeValue(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // is_number_integer also holds for unsigned numbers. 9223372036854775808 is one above INT64_MAX
  // and would turn negative in the conversion, so it falls through to the throw.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
    return v.get<int64_t>();
  // An object with a second member beside "base64" is refused, and broken Base64 ends at the same
  // throw.
  if (v.is_object() && v.size() == 1 && v.contains("base64") && v["base64"].is_string()) {
    if (auto bytes = base64::decode(v["base64"].get<std::string>())) return *bytes;
  }
  throw WireError("value of unknown form");
}

Json encode(const ProviderConfiguration& c) {
  // Starting from an object makes an empty configuration {} instead of null, which decodeMap would
  // refuse.
  Json j = Json::object();
  for (const auto& [k, v] : c) j[k] = encode(v);
  return j;
}

ProviderConfiguration decodeMap(const Json& j) {
  if (!j.is_object()) throw WireError("not an object");
  ProviderConfiguration c;
  for (const auto& [k, v] : j.items()) c[k] = decodeValue(v);
  return c;
}

Json encode(const Configuration& c) {
  Json j = {{"id", c.id}, {"localizedDescription", c.localizedDescription}, {"enabled", c.enabled},
            {"status", int(c.status)}};
  // Unset members are left out; decodeConfiguration reads an absent one back as unset.
  if (c.providerBundleIdentifier) j["providerBundleIdentifier"] = *c.providerBundleIdentifier;
  if (c.serverAddress) j["serverAddress"] = *c.serverAddress;
  if (c.providerConfiguration) j["providerConfiguration"] = encode(*c.providerConfiguration);
  return j;
}

Configuration decodeConfiguration(const Json& j) {
  if (!j.is_object()) throw WireError("configuration is not an object");
  Configuration c;
  c.id = optionalText(j, "id").value_or("");
  c.providerBundleIdentifier = optionalText(j, "providerBundleIdentifier");
  c.serverAddress = optionalText(j, "serverAddress");
  if (auto p = j.find("providerConfiguration"); p != j.end() && !p->is_null()) c.providerConfiguration = decodeMap(*p);
  c.localizedDescription = optionalText(j, "localizedDescription").value_or("");
  // May be absent, but a null is refused here, unlike for the optional texts.
  if (auto e = j.find("enabled"); e != j.end()) {
    if (!e->is_boolean()) throw WireError("enabled is not a flag");
    c.enabled = e->get<bool>();
  }
  if (auto s = j.find("status"); s != j.end()) {
    // The range is checked before the cast to the enum, so a status numbered above 5 needs this
    // bound raised. An unsigned number too large for int64_t comes out negative and is caught by
    // the lower bound.
    if (!s->is_number_integer() || s->get<int64_t>() < 0 || s->get<int64_t>() > 5) throw WireError("bad status");
    c.status = VPNStatus(s->get<int>());
  }
  return c;
}

Json encode(const DisconnectError& e) { return {{"domain", e.domain}, {"code", e.code}, {"message", e.message}}; }

DisconnectError decodeError(const Json& j) {
  if (!j.is_object()) throw WireError("error is not an object");
  return {text(j, "domain"), text(j, "code"), text(j, "message")};
}

Json parse(const Bytes& body) {
  // The last argument turns off the parser's exceptions; bad input gives a discarded value,
  // reported as WireError.
  auto j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw WireError("frame is not a JSON object");
  return j;
}

Bytes serialize(const Json& j) {
  // Invalid UTF-8 in a text becomes U+FFFD, where the default handler would make dump throw.
  auto s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Bytes(s.begin(), s.end());
}

std::string text(const Json& obj, const char* key) {
  auto v = optionalText(obj, key);
  if (!v) throw WireError(std::string("missing ") + key);
  return *v;
}

std::optional<std::string> optionalText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw WireError(std::string(key) + " is not a text");
  return it->get<std::string>();
}

Bytes data(const Json& obj, const char* key) {
  auto b = base64::decode(text(obj, key));
  if (!b) throw WireError(std::string(key) + " is not Base64");
  return *b;
}

Json ok(Json members) {
  // A string key on an array or a text would throw, so anything but an object is dropped for an
  // empty one.
  if (!members.is_object()) members = Json::object();
  members["ok"] = true;
  return members;
}

Json refusal(const std::string& error, ProviderError::Reason reason) {
  return {{"ok", false}, {"error", error}, {"reason", reasonWord(reason)}};
}

// Hands back the same reference, so the reply must outlive the result. A bare {"ok": false} gives
// the text "refused" with the reason refused.
const Json& checked(const Json& reply) {
  auto it = reply.find("ok");
  if (it == reply.end() || !it->is_boolean()) throw ProviderError("unreadable reply", ProviderError::Reason::unreadable);
  if (it->get<bool>()) return reply;
  std::string error = "refused";
  std::string reason = "refused";
  if (auto e = reply.find("error"); e != reply.end() && e->is_string()) error = e->get<std::string>();
  if (auto r = reply.find("reason"); r != reply.end() && r->is_string()) reason = r->get<std::string>();
  throw ProviderError(error, reasonOf(reason));
}

}  // namespace nv::platform::wire
