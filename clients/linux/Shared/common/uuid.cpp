/*
 * Converts UUIDs between 16 raw bytes and dashed text, and makes random ones from
 * net::randomBytes.
 */
#include "clients/linux/Shared/common/uuid.hpp"

#include <cstdio>

#include "core/net/crypto.hpp"

namespace nv::app {
namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string text(const std::array<uint8_t, 16>& b, const char* digits) {
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}
}  // namespace

// Accepts exactly 36 characters with dashes at 8, 13, 18 and 23; braces, a misplaced dash or a
// non-hex digit give no value.
std::optional<UUID> UUID::parse(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> b{};
  int n = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading t[i + 1] stays in range: the digit groups have even lengths, so the last pair starts
    // at 34.
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[n++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  return UUID(b);
}

UUID UUID::random() {
  std::array<uint8_t, 16> b{};
  net::randomBytes(b);
  // Fixes the version and variant bits: 0xff would become 0x4f here and 0xbf in byte 8.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  return UUID(b);
}

std::string UUID::upper() const { return text(b_, "0123456789ABCDEF"); }
std::string UUID::lower() const { return text(b_, "0123456789abcdef"); }

}  // namespace nv::app
