// The form of a bearer token that an exit server can accept; only the form is checked.
#pragma once

#include <string_view>

namespace nv::access {

// A lower-case version-4 UUID of the RFC 4122 variant.
bool ValidUUIDToken(std::string_view token);
// 43 characters of unpadded URL-safe base64 that decode strictly to 32 bytes.
bool ValidLegacyToken(std::string_view token);
bool ValidToken(std::string_view token);

}  // namespace nv::access
