// The parts of an exit server's origin URL that profile checks look at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net/origin.hpp"

namespace nv::mobileprofile {

using OriginParts = net::OriginURL;

// Parses with the strict URI grammar; nullopt when the text is no absolute URI.
inline std::optional<OriginParts> parseOrigin(std::string_view text) { return net::parseOriginURL(text); }

// The shared origin rule: https, no user information, a non-empty host, a path that is empty
// or "/", and neither "?" nor "#" in the text.
std::optional<OriginParts> checkedOrigin(std::string_view text);

// A port text of 1 to 65535 in decimal.
std::optional<uint16_t> originPort(std::string_view port);

}  // namespace nv::mobileprofile
