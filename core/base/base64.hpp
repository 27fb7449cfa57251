// Standard base64 with padding (engine JSON byte strings) and strict unpadded base64url.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv::base64 {

using Bytes = std::vector<uint8_t>;

std::string encode(std::span<const uint8_t> data);
// Padded standard alphabet; carriage returns and newlines are skipped as the engine's
// original decoder does, anything else out of place fails.
std::optional<Bytes> decode(std::string_view text);

std::string encodeURL(std::span<const uint8_t> data);
// Unpadded URL-safe alphabet, strict: no padding, no line breaks, and the unused low bits
// of the last character must be zero.
std::optional<Bytes> decodeURLStrict(std::string_view text);

}  // namespace nv::base64
