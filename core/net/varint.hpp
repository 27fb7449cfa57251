// QUIC variable-length integers (62-bit values in 1, 2, 4 or 8 bytes, two high bits giving
// the length). Pure codec: bytes in, value out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nv::net {

inline constexpr uint64_t kVarintMax = (uint64_t{1} << 62) - 1;

struct Varint {
  uint64_t value = 0;
  size_t length = 0;  // bytes it took
};

// Bytes the shortest encoding of v needs; 0 when v is beyond 62 bits.
size_t varintLen(uint64_t v);
// The value at the start of b, or nothing when b is too short for it.
std::optional<Varint> readVarint(std::span<const uint8_t> b);
// Appends the shortest encoding; false (nothing appended) when v is beyond 62 bits.
bool appendVarint(std::vector<uint8_t>& out, uint64_t v);
// Writes the shortest encoding at p (room for 8 bytes); returns the bytes written.
size_t writeVarint(uint8_t* p, uint64_t v);

}  // namespace nv::net
