// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nv {

std::string hexEncode(std::span<const uint8_t> bytes);

}  // namespace nv
