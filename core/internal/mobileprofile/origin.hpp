// The parts of an exit server's origin URL that profile checks look at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/ip.hpp"

namespace nv::mobileprofile {

struct OriginParts {
  std::string scheme;  // lower case
  bool userinfo = false;
  std::string host;    // decoded; an IPv6 literal without its brackets
  std::optional<IPAddr> ip;  // the host when it is a literal address
  bool hasPort = false;
  std::string port;    // the port text, possibly empty
  std::string path;
};

// Parses with the strict URI grammar; nullopt when the text is no absolute URI.
std::optional<OriginParts> parseOrigin(std::string_view text);

// The shared origin rule: https, no user information, a non-empty host, a path that is empty
// or "/", and neither "?" nor "#" in the text.
std::optional<OriginParts> checkedOrigin(std::string_view text);

// A port text of 1 to 65535 in decimal.
std::optional<uint16_t> originPort(std::string_view port);

}  // namespace nv::mobileprofile
