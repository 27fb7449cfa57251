/*
 * Gives a catalogue warning its two texts: a fixed English case name for the published value, and
 * a Russian message whose first sentence depends on whether saved profiles remain and whose ending
 * is shared.
 */
#include "clients/linux/App/controller/values/vpn_phase.hpp"

namespace nv::app {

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
