/*
 * Converts bytes to and from base64 text in the standard and the URL alphabet. Both decoders turn
 * characters into 6-bit values through a reverse table and leave the packing into bytes to
 * decodeSextets(). decode() skips line breaks, demands exact padding and tolerates stray trailing
 * bits, while decodeURLStrict() refuses all three: line breaks, padding and stray bits.
 */
#include "core/base/base64.hpp"

#include <array>

namespace nv::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse table: -1 marks a character outside the alphabet. The index is cast to uint8_t because
// char may be signed.
constexpr std::array<int8_t, 256> table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kStdRev = table(kStd);
constexpr auto kURLRev = table(kURL);

std::string encodeWith(std::span<const uint8_t> d, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = d.size() - i;
  if (rest > 0) {
    // One left-over byte 0x4D gives the values 19 and 16, "TQ", and then "==" when padded.
    uint32_t v = uint32_t(d[i]) << 16 | (rest == 2 ? uint32_t(d[i + 1]) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes a run of sextets (no padding) of length n; fails when the tail leaves non-zero
// bits that no byte can hold.
std::optional<Bytes> decodeSextets(const std::vector<uint8_t>& s) {
  // A single left-over sextet has 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    uint32_t v = uint32_t(s[i]) << 18 | uint32_t(s[i + 1]) << 12 | uint32_t(s[i + 2]) << 6 | s[i + 3];
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  size_t rest = s.size() - i;
  if (rest == 2) {
    // Two sextets hold 12 bits for one byte, so the low 4 must be zero; three hold 18 for two
    // bytes, so the low 2 must be.
    if (s[i + 1] & 0x0f) return std::nullopt;
    out.push_back(uint8_t(s[i] << 2 | s[i + 1] >> 4));
  } else if (rest == 3) {
    if (s[i + 2] & 0x03) return std::nullopt;
    uint32_t v = uint32_t(s[i]) << 10 | uint32_t(s[i + 1]) << 4 | s[i + 2] >> 2;
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

}  // namespace

std::string encode(std::span<const uint8_t> data) { return encodeWith(data, kStd, true); }
std::string encodeURL(std::span<const uint8_t> data) { return encodeWith(data, kURL, false); }

std::optional<Bytes> decode(std::string_view text) {
  std::vector<uint8_t> sextets;
  sextets.reserve(text.size());
  size_t pads = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    if (pads > 0) return std::nullopt;  // data after padding
    int8_t v = kStdRev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    sextets.push_back(uint8_t(v));
  }
  size_t rest = sextets.size() % 4;
  // 6 sextets leave a rest of 2 and need two pads; full groups of four allow none.
  size_t wantPads = rest == 0 ? 0 : 4 - rest;
  if (rest == 1 || pads != wantPads) return std::nullopt;
  // The original decoder accepts non-zero trailing bits; so do we, by masking them.
  if (rest == 2) sextets.back() &= 0x30;
  if (rest == 3) sextets.back() &= 0x3c;
  return decodeSextets(sextets);
}

std::optional<Bytes> decodeURLStrict(std::string_view text) {
  std::vector<uint8_t> sextets;
  sextets.reserve(text.size());
  for (char c : text) {
    int8_t v = kURLRev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    sextets.push_back(uint8_t(v));
  }
  // Nothing is masked here, so "TR" is refused while "TQ" decodes.
  return decodeSextets(sextets);
}

}  // namespace nv::base64
