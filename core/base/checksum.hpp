// The Internet checksum (RFC 1071): the ones'-complement of the ones'-complement sum of the
// 16-bit words, an odd last byte padded with zero.
#pragma once

#include <cstdint>
#include <span>

namespace nv {

// The ones'-complement sum of bytes added to acc, not yet folded to 16 bits.
uint32_t onesSum(std::span<const uint8_t> bytes, uint32_t acc = 0);
// The checksum of a sum: folded to 16 bits and complemented.
uint16_t onesFold(uint32_t acc);
inline uint16_t internetChecksum(std::span<const uint8_t> bytes, uint32_t acc = 0) {
  return onesFold(onesSum(bytes, acc));
}

}  // namespace nv
