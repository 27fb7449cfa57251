/*
 * Picks retry messages out of raw bytes: a cheap look at the first eight, then a full decode and a
 * check of the retry entry, giving none at the first step that fails.
 */
#include "clients/linux/Tunnel/retry_message.hpp"

#include <algorithm>
#include <string_view>

#include "clients/linux/Shared/profiles/start_options.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"

namespace nv::tunnel {

bool looksLikeRetry(std::span<const uint8_t> bytes) {
  static constexpr std::string_view magic = "bplist00";
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::optional<RetryMessage> readRetry(std::span<const uint8_t> bytes) {
  if (!looksLikeRetry(bytes)) return std::nullopt;
  RetryMessage m;
  // The prefix proves little about the rest, so a decoding error also ends as none.
  try {
    m.options = app::decodeOptions(bytes);
  } catch (...) {
    return std::nullopt;
  }
  auto it = m.options.find(app::TunnelStatus::retry);
  if (it == m.options.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&it->second);
  if (!text) return std::nullopt;
  auto id = app::UUID::parse(*text);
  if (!id) return std::nullopt;
  m.request = *id;
  return m;
}

}  // namespace nv::tunnel
