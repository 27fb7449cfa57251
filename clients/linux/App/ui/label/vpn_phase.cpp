/*
 * Converts phases to names and back by searching one table in both directions, so a name produced
 * from a phase in it is read back as that phase. An unknown name gives no value, which leaves the
 * fallback to the caller.
 */
#include "clients/linux/App/ui/label/vpn_phase.hpp"

#include <array>
#include <utility>

namespace nv::ui {

namespace {

constexpr std::array<std::pair<VPNPhase, std::string_view>, 7> names{{
    {VPNPhase::disconnected, "disconnected"},
    {VPNPhase::connecting, "connecting"},
    {VPNPhase::connected, "connected"},
    {VPNPhase::reconnecting, "reconnecting"},
    {VPNPhase::disconnecting, "disconnecting"},
    {VPNPhase::blocked, "blocked"},
    {VPNPhase::failed, "failed"},
}};

}  // namespace

std::string_view phaseName(VPNPhase p) {
  for (const auto& [phase, name] : names)
    if (phase == p) return name;
  return "disconnected";
}

std::optional<VPNPhase> phaseFromName(std::string_view name) {
  for (const auto& [phase, n] : names)
    if (n == name) return phase;
  return std::nullopt;
}

}  // namespace nv::ui
