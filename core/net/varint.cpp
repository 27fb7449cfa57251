/*
 * Encodes and decodes big-endian integers whose top two bits give the length; varintLen picks the
 * length and the writers follow it.
 */
#include "core/net/varint.hpp"

namespace nv::net {

size_t varintLen(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  if (v <= kVarintMax) return 8;
  return 0;
}

std::optional<Varint> readVarint(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  // The top two bits are the base-2 logarithm of the length: 0x7b 0xbd starts with 01, so it takes
  // two bytes, and 0x3b then 0xbd give 15293.
  size_t n = size_t{1} << (b[0] >> 6);
  if (b.size() < n) return std::nullopt;
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  return Varint{v, n};
}

size_t writeVarint(uint8_t* p, uint64_t v) {
  size_t n = varintLen(v);
  // Indexed by length. The top two bits of p[0] are still zero when the prefix goes in, as
  // varintLen left room for them.
  static constexpr uint8_t prefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  if (n) p[0] |= prefix[n];
  return n;
}

bool appendVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v > kVarintMax) return false;
  uint8_t tmp[8];
  size_t n = writeVarint(tmp, v);
  out.insert(out.end(), tmp, tmp + n);
  return true;
}

}  // namespace nv::net
