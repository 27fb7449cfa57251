/*
 * Writes two digits per byte, high half first, so 0x0a becomes "0a" and empty input gives "".
 */
#include "core/base/hex.hpp"

namespace nv {

std::string hexEncode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace nv
