/*
 * Converts connection phases to and from their raw texts, tells active phases from idle ones, and
 * picks the Russian sentences for a catalogue warning, all without any state.
 */
#include "clients/linux/App/controller/vpn_phase.hpp"

namespace nv::app {

namespace {
// The order must match the VPNPhase enumerators, because both conversions use the position as the
// value: "connected" at index 2 is VPNPhase::connected. Swapping two entries would still compile.
constexpr std::string_view kPhases[] = {"disconnected", "connecting",    "connected", "reconnecting",
                                        "disconnecting", "blocked", "failed"};
}  // namespace

// Has no range check, so a value cast from outside the seven enumerators would read past the
// table.
std::string_view rawValue(VPNPhase phase) { return kPhases[static_cast<int>(phase)]; }

std::optional<VPNPhase> vpnPhase(std::string_view raw) {
  for (int i = 0; i < int(std::size(kPhases)); ++i)
    if (kPhases[i] == raw) return static_cast<VPNPhase>(i);
  return std::nullopt;
}

bool isActive(VPNPhase phase) { return phase != VPNPhase::disconnected && phase != VPNPhase::failed; }

std::string_view caseName(CatalogWarning warning) {
  return warning == CatalogWarning::withProfiles ? "withProfiles" : "withoutProfiles";
}

std::string message(CatalogWarning warning) {
  std::string text = warning == CatalogWarning::withProfiles
                         ? "Вы можете продолжать пользоваться сохранёнными VPN-серверами."
                         : "На этом устройстве пока нет доступного сохранённого VPN-профиля.";
  return text +
         " Возможно, мы проводим технические работы. Если возникла проблема с подпиской, VPN-серверы могут "
         "отклонить подключение. В этом случае обратитесь в поддержку.";
}

}  // namespace nv::app
