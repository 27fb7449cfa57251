// The tunnel host's protocol over its Unix socket. Every frame (frame.hpp) holds one UTF-8 JSON
// object. The application connects, writes one request and reads one reply; a subscription
// stays open and the host pushes status events on it until either side closes.
//
// Requests carry "op" and the op's members; replies carry "ok" (true, or false with "error"
// and "reason": "refused", "forbidden", "policy" or "unreadable"):
//   hello                                      -> identifier, version, build
//   list                                       -> configurations: [configuration]
//   save      configuration                    -> configuration (with its id)
//   load      id                               -> configuration
//   remove    id                               -> {}
//   start     id, options, secrets{root,group} -> {}    (the tunnel comes up afterwards)
//   stop      id                               -> {}
//   status    id                               -> status
//   lastError id                               -> error (absent when none)
//   message   id, data                         -> reply (absent for no data)
//   subscribe                                  -> then {"event":"status","id","status"} pushes
// A configuration is {"id", "providerBundleIdentifier", "serverAddress",
// "providerConfiguration", "localizedDescription", "enabled", "status"}; values of the provider
// configuration and of the start options are texts, integers, flags, or byte strings written as
// {"base64": "<padded standard Base64>"}; message data is padded standard Base64 text.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "clients/linux/Platform/tunnel/provider.hpp"

namespace nv::platform::wire {

using Json = nlohmann::json;

// A start's sealed options, in Base64 and JSON, fit with room to spare.
inline constexpr size_t frameLimit = 6 << 20;

// A reply or request of the wrong shape.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Configuration {
  std::string id;
  std::optional<std::string> providerBundleIdentifier;
  std::optional<std::string> serverAddress;
  std::optional<ProviderConfiguration> providerConfiguration;
  std::string localizedDescription;
  bool enabled = false;
  VPNStatus status = VPNStatus::disconnected;
};

Json encode(const ProviderValue& v);
ProviderValue decodeValue(const Json& j);  // throws WireError
Json encode(const ProviderConfiguration& c);
ProviderConfiguration decodeMap(const Json& j);  // throws WireError

Json encode(const Configuration& c);
Configuration decodeConfiguration(const Json& j);  // throws WireError

Json encode(const DisconnectError& e);
DisconnectError decodeError(const Json& j);  // throws WireError

// The parsed JSON object of a frame body; throws WireError.
Json parse(const Bytes& body);
Bytes serialize(const Json& j);

// Reads member `key` of an object; throws WireError when it is missing or of another type.
std::string text(const Json& obj, const char* key);
std::optional<std::string> optionalText(const Json& obj, const char* key);
Bytes data(const Json& obj, const char* key);

Json ok(Json members = Json::object());
Json refusal(const std::string& error, ProviderError::Reason reason = ProviderError::Reason::refused);
// Throws the ProviderError of a refusal; returns the reply otherwise.
const Json& checked(const Json& reply);

}  // namespace nv::platform::wire
