// The two small values of the controller that the window shows: the connection phase and the
// catalogue warning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::app {

// Equality and hashing follow the raw text, which is what the enumeration's own give.
enum class VPNPhase { disconnected, connecting, connected, reconnecting, disconnecting, blocked, failed };

std::string_view rawValue(VPNPhase phase);
// Any text but the exact raw value of a case gives none.
std::optional<VPNPhase> vpnPhase(std::string_view raw);
// False exactly for disconnected and failed; blocked counts as active.
bool isActive(VPNPhase phase);

// The subscription server reports the subscription's catalogue missing.
enum class CatalogWarning { withProfiles, withoutProfiles };

std::string_view caseName(CatalogWarning warning);
// The case's sentence and the common one.
std::string message(CatalogWarning warning);

}  // namespace nv::app
