/*
 * Turns the bytes of a launch request into a SavedProfile or throws. The engine sees the bytes
 * first, and if it returns an upgraded text, that text replaces the envelope. Every field is then
 * read from the envelope, so what is shown matches what is stored. The small readers throw on a
 * missing or mistyped value, which lets the constructor run straight through without error
 * branches. Both UTF-8 functions advance by the length that sequence() finds.
 */
#include "clients/linux/Shared/profiles/saved_profile.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "core/cmd/neravel/neravel.h"
#include "core/net/crypto.hpp"

namespace nv::app {
namespace {

using C = ProfileIssue::Case;

[[noreturn]] void refuse() { throw ProfileIssue(C::invalid); }

// Length of the well-formed UTF-8 sequence at b[i], or 0.
size_t sequence(std::span<const uint8_t> b, size_t i) {
  uint8_t c = b[i];
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // The length is checked before the following bytes are read, so a sequence cut off at the end of
  // the input is refused without reading past it.
  if (len == 0 || i + len > b.size()) return 0;
  uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < len; ++k) {
    if ((b[i + k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b[i + k] & 0x3F);
  }
  // Smallest code point allowed for each length, which rules out over-long forms: C0 80 decodes to
  // 0, below 0x80, and is refused.
  static constexpr uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

const Json* find(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const Json* v, bool nonEmpty) {
  if (!v || !v->is_string()) refuse();
  auto s = v->get<std::string>();
  if (nonEmpty && s.empty()) refuse();
  return s;
}

std::vector<std::string> texts(const Json* v) {
  if (!v || !v->is_array() || v->empty()) refuse();
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) refuse();
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A JSON number with an integer value that fits 64 signed bits.
int64_t integer(const Json* v) {
  if (!v) refuse();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) refuse();
    return int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The upper bound is excluded because 2^63 is the first double too large for int64_t, and
    // converting it would be undefined. The lower bound, -2^63, fits exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63) refuse();
    return int64_t(d);
  }
  refuse();
}

}  // namespace

bool validUTF8(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size();) {
    size_t len = sequence(b, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8Lossy(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size();) {
    if (size_t len = sequence(b, i)) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character after a broken start survives: C3 41
      // becomes U+FFFD followed by "A".
      ++i;
    }
  }
  return out;
}

SavedProfile::SavedProfile(std::span<const uint8_t> bytes) : envelope_(bytes.begin(), bytes.end()) {
  // A text with a NUL inside would reach the engine cut short; such bytes are no launch request.
  if (validUTF8(bytes) && std::find(bytes.begin(), bytes.end(), 0) == bytes.end()) {
    std::string launch(bytes.begin(), bytes.end());
    if (char* upgraded = NVUpgradeManaged(launch.c_str())) {
      // The view points into the engine's buffer, so the envelope must copy it before NVFree.
      std::string_view s(upgraded);
      envelope_.assign(s.begin(), s.end());
      NVFree(upgraded);
    }
  }

  // Not JSON at all: the reader's own error goes to the caller as it is.
  Json j = parseJson(std::string_view(reinterpret_cast<const char*>(envelope_.data()), envelope_.size()));
  if (!j.is_object()) refuse();
  const Json* profile = find(j, "profile");
  if (!profile || !profile->is_object()) refuse();
  const Json& p = *profile;

  origin_ = text(find(p, "origin"), false);
  mtu_ = integer(find(p, "mtu"));
  std::string token = text(find(p, "token"), true);
  addresses_ = texts(find(p, "addresses"));
  dialAddress_ = text(find(j, "dial_address"), true);
  dnsServers_ = texts(find(j, "dns"));

  const Json* transport = find(p, "transport");
  // Optional, so a value that is absent, empty or not a text falls back to "h2" instead of being
  // refused.
  transport_ = transport && transport->is_string() && !transport->get_ref<const std::string&>().empty()
                   ? transport->get<std::string>()
                   : "h2";
  const Json* ech = find(p, "require_ech");
  const Json* list = find(p, "ech_config_list");
  // A non-empty list turns this on even when require_ech is false.
  requireECH_ = (ech && ech->is_boolean() && ech->get<bool>()) ||
                (list && list->is_string() && !list->get_ref<const std::string&>().empty());
  keyFingerprint_ = net::sha256({reinterpret_cast<const uint8_t*>(token.data()), token.size()});
}

}  // namespace nv::app
