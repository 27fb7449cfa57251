/*
 * Turns address, address:port and prefix text into values and back, and sorts addresses into
 * classes. AddrPort and Prefix split off their own suffix and leave the host part to
 * IPAddr::parse, which picks the IPv4 or IPv6 reader by the presence of a colon; a failure at any
 * level comes back as nullopt. Both families share one 16-byte array, with the family byte telling
 * them apart. Most class tests unmap first, so an IPv4-mapped address gets the answer of its IPv4
 * form.
 */
#include "core/base/ip.hpp"

#include <cstring>

namespace nv {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    // At most three digits are taken, so v stays below 1000; a fourth digit is left over and fails
    // the next dot check or the final length check.
    unsigned v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
    size_t n = i - start;
    // A lone "0" passes, while "01" is refused so that no part can be read as octal.
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    out[part] = uint8_t(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  // Byte offset in out where "::" stood, or -1 if none was seen; a second one is refused because
  // the split of zeros would be ambiguous.
  int ellipsis = -1;
  int n = 0;  // bytes written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && hexVal(s[i]) >= 0 && i - start < 4) v = v * 16 + unsigned(hexVal(s[i++]));
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // Dotted IPv4 tail: only as the last 32 bits.
      if (n > 12) return std::nullopt;
      // The digits before the dot were already read as hex, so parsing restarts at the start of
      // the group.
      auto tail = parse4(s.substr(start));
      if (!tail) return std::nullopt;
      std::memcpy(&out[n], tail->data(), 4);
      n += 4;
      i = s.size();
      break;
    }
    if (i < s.size() && hexVal(s[i]) >= 0) return std::nullopt;  // more than four digits
    // n grows in steps of two here, so this check leaves room for both bytes and refuses a ninth
    // group.
    if (n >= 16) return std::nullopt;
    out[n++] = uint8_t(v >> 8);
    out[n++] = uint8_t(v);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (n == 16) return std::nullopt;  // "::" must stand for at least one group
    // Groups after "::" were written right behind those before it and now move to the end. For
    // "1::2", n is 4 and ellipsis 2, so gap is 12: bytes 2-3 move to 14-15 and bytes 2-13 are
    // zeroed.
    int gap = 16 - n;
    std::memmove(&out[ellipsis + gap], &out[ellipsis], size_t(n - ellipsis));
    std::memset(&out[ellipsis], 0, size_t(gap));
  } else if (n != 16) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

IPAddr IPAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return v4(std::array<uint8_t, 4>{a, b, c, d}); }

IPAddr IPAddr::v4(const std::array<uint8_t, 4>& b) {
  IPAddr r;
  r.family_ = 4;
  // The first twelve bytes stay zero, which the defaulted comparison relies on for equal addresses
  // to compare equal.
  std::memcpy(&r.b_[12], b.data(), 4);
  return r;
}

IPAddr IPAddr::v4(uint32_t v) {
  return v4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
}

IPAddr IPAddr::v6(const std::array<uint8_t, 16>& b) {
  IPAddr r;
  r.family_ = 6;
  r.b_ = b;
  return r;
}

std::optional<IPAddr> IPAddr::parse(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    auto b = parse4(s);
    if (!b) return std::nullopt;
    return v4(*b);
  }
  auto b = parse6(s);
  if (!b) return std::nullopt;
  return v6(*b);
}

// Mapped form is ten zero bytes, then ff ff, then the IPv4 address, which sits where v4() also
// keeps it; unmap can therefore take bytes4() directly.
bool IPAddr::is4in6() const {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i] != 0) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

IPAddr IPAddr::unmap() const { return is4in6() ? v4(bytes4()) : *this; }

// Meaningful for IPv4 and mapped addresses; for other IPv6 addresses it is just the low 32 bits.
uint32_t IPAddr::v4Value() const {
  return uint32_t(b_[12]) << 24 | uint32_t(b_[13]) << 16 | uint32_t(b_[14]) << 8 | b_[15];
}

bool IPAddr::isUnspecified() const {
  if (!valid()) return false;
  for (int i = family_ == 4 ? 12 : 0; i < 16; ++i)
    if (b_[i] != 0) return false;
  return true;
}

bool IPAddr::isLoopback() const {
  auto a = unmap();
  if (a.is4()) return a.b_[12] == 127;
  if (!a.is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (a.b_[i] != 0) return false;
  return a.b_[15] == 1;
}

bool IPAddr::isMulticast() const {
  auto a = unmap();
  if (a.is4()) return (a.b_[12] & 0xf0) == 0xe0;
  return a.is6() && a.b_[0] == 0xff;
}

bool IPAddr::isLinkLocalUnicast() const {
  auto a = unmap();
  if (a.is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  return a.is6() && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool IPAddr::isLinkLocalMulticast() const {
  auto a = unmap();
  if (a.is4()) return a.b_[12] == 224 && a.b_[13] == 0 && a.b_[14] == 0;
  // The mask ignores the flag bits in the upper half, so ff12:: counts as well as ff02::.
  return a.is6() && a.b_[0] == 0xff && (a.b_[1] & 0x0f) == 0x02;
}

bool IPAddr::isPrivate() const {
  auto a = unmap();
  if (a.is4()) {
    uint8_t x = a.b_[12], y = a.b_[13];
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168);
  }
  return a.is6() && (a.b_[0] & 0xfe) == 0xfc;
}

// Private ranges pass this test; callers that want to exclude them must ask isPrivate too.
bool IPAddr::isGlobalUnicast() const {
  if (!valid()) return false;
  auto a = unmap();
  if (a.is4() && a.v4Value() == 0xffffffffu) return false;
  return !a.isUnspecified() && !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast();
}

std::string IPAddr::str() const {
  char buf[64];
  if (family_ == 0) return "invalid IP";
  if (family_ == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    return buf;
  }
  if (is4in6()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b_[2 * i] << 8 | b_[2 * i + 1]);
  // RFC 5952: the longest run of two or more zero groups, the first on a tie, becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs.
    if (j - i > bestLen && j - i >= 2) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is needed, so 1,0,0,0,0,0,0,1 gives "1::1".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::optional<AddrPort> AddrPort::parse(std::string_view s) {
  // The last colon starts the port. Unbracketed "2001:db8::1:443" thus yields an IPv6 host, which
  // the branch below refuses, as brackets are required for IPv6 and barred for IPv4.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  std::optional<IPAddr> a;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    a = IPAddr::parse(host.substr(1, host.size() - 2));
    if (!a || !a->is6()) return std::nullopt;
  } else {
    a = IPAddr::parse(host);
    if (!a || !a->is4()) return std::nullopt;
  }
  // Five digits keep p at or below 99999, so it cannot overflow before the range check. Leading
  // zeros are accepted.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (!isDigit(c)) return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return AddrPort(*a, uint16_t(p));
}

std::string AddrPort::str() const {
  if (addr_.is6()) return "[" + addr_.str() + "]:" + std::to_string(port_);
  return addr_.str() + ":" + std::to_string(port_);
}

std::optional<Prefix> Prefix::parse(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = IPAddr::parse(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  if (!a || bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  Prefix p(*a, n);
  // valid() applies the family's limit, 32 or 128, and the comparison with masked() refuses host
  // bits.
  if (!p.valid() || p.masked() != p) return std::nullopt;
  return p;
}

// Families never match each other, not even for mapped addresses. addr_ must already be masked, as
// parse ensures; a prefix constructed with host bits set contains nothing.
bool Prefix::contains(const IPAddr& a) const {
  if (!valid() || !a.valid() || a.is4() != addr_.is4()) return false;
  return Prefix(a, bits_).masked().addr_ == addr_;
}

Prefix Prefix::masked() const {
  if (!valid()) return *this;
  auto b = addr_.bytes16();
  int offset = addr_.is4() ? 12 : 0;
  int bits = bits_;
  for (int i = offset; i < 16; ++i) {
    if (bits >= 8) {
      bits -= 8;
      continue;
    }
    b[i] &= uint8_t(0xff00u >> bits);
    bits = 0;
  }
  return Prefix(addr_.is4() ? IPAddr::v4({b[12], b[13], b[14], b[15]}) : IPAddr::v6(b), bits_);
}

std::string Prefix::str() const { return addr_.str() + "/" + std::to_string(bits_); }

}  // namespace nv
