// The connection phase shown to the user, as the controller defines it.
#pragma once

#include <optional>
#include <string_view>

#include "clients/linux/App/controller/values/vpn_phase.hpp"

namespace nv::ui {

using app::isActive;
using app::VPNPhase;

constexpr std::string_view phaseName(VPNPhase p) { return app::rawValue(p); }
constexpr std::optional<VPNPhase> phaseFromName(std::string_view name) { return app::vpnPhase(name); }

}  // namespace nv::ui
