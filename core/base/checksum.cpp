#include "core/base/checksum.hpp"

#include <bit>
#include <cstring>

#include "core/base/byte_order.hpp"

namespace nv {

uint32_t onesSum(std::span<const uint8_t> b, uint32_t acc) {
  uint64_t s = acc;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Sum in host order, 8 bytes at a time, and swap the folded result: the one's-complement
    // sum does not depend on byte order (RFC 1071) nor on the word width (2^16 = 1 mod 0xffff).
    uint64_t n = 0;
    // Four independent 32-bit lanes, so the adds do not wait on one another; a lane cannot
    // overflow below 2^32 words.
    uint64_t l0 = 0, l1 = 0, l2 = 0, l3 = 0;
    for (; i + 16 <= b.size(); i += 16) {
      uint32_t w[4];
      std::memcpy(w, &b[i], 16);
      l0 += w[0];
      l1 += w[1];
      l2 += w[2];
      l3 += w[3];
    }
    n = l0 + l1 + l2 + l3;
    for (; i + 8 <= b.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, &b[i], 8);
      n += (w & 0xffffffff) + (w >> 32);
    }
    while (n >> 16) n = (n & 0xffff) + (n >> 16);
    s += uint16_t(n << 8 | n >> 8);
  }
  for (; i + 4 <= b.size(); i += 4) s += be32(&b[i]);
  for (; i + 1 < b.size(); i += 2) s += uint32_t(b[i] << 8 | b[i + 1]);
  if (i < b.size()) s += uint32_t(b[i] << 8);
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return uint32_t(s);
}

uint16_t onesFold(uint32_t acc) {
  uint64_t s = acc;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

}  // namespace nv
