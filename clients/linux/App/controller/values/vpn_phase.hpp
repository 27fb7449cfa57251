// The two small values of the controller that the window shows: the connection phase and the
// catalogue warning. The window's own parts use them before any controller exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::app {

// Equality and hashing follow the raw text, which is what the enumeration's own give.
enum class VPNPhase { disconnected, connecting, connected, reconnecting, disconnecting, blocked, failed };

inline constexpr std::string_view kPhaseRawValues[] = {"disconnected",  "connecting", "connected", "reconnecting",
                                                      "disconnecting", "blocked",    "failed"};

constexpr std::string_view rawValue(VPNPhase phase) { return kPhaseRawValues[static_cast<int>(phase)]; }
// Any text but the exact raw value of a case gives none.
constexpr std::optional<VPNPhase> vpnPhase(std::string_view raw) {
  for (int i = 0; i < int(std::size(kPhaseRawValues)); ++i)
    if (kPhaseRawValues[i] == raw) return static_cast<VPNPhase>(i);
  return std::nullopt;
}
// False exactly for disconnected and failed; blocked counts as active.
constexpr bool isActive(VPNPhase phase) { return phase != VPNPhase::disconnected && phase != VPNPhase::failed; }

// The subscription server reports the subscription's catalogue missing.
enum class CatalogWarning { withProfiles, withoutProfiles };

std::string_view caseName(CatalogWarning warning);
// The case's sentence and the common one.
std::string message(CatalogWarning warning);

}  // namespace nv::app
