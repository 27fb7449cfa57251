// The connection phase shown to the user. The label needs it before the controller exists; the
// controller takes it from here.
#pragma once

#include <optional>
#include <string_view>

namespace nv::ui {

enum class VPNPhase { disconnected, connecting, connected, reconnecting, disconnecting, blocked, failed };

// True for every phase except disconnected and failed.
constexpr bool isActive(VPNPhase p) { return p != VPNPhase::disconnected && p != VPNPhase::failed; }

std::string_view phaseName(VPNPhase p);
std::optional<VPNPhase> phaseFromName(std::string_view name);

}  // namespace nv::ui
