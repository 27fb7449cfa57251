/*
 * Turns a saved profile into the labelled rows of the details sheet: ProfileFacts::of copies the
 * needed values out, and profileDetailRows formats those plain values.
 */
#include "clients/linux/App/ui/dashboard/profile_details.hpp"

#include "clients/linux/App/ui/dashboard/status_texts.hpp"

namespace nv::ui {

ProfileFacts ProfileFacts::of(const app::SavedProfile& profile) {
  return {profile.origin(), profile.dialAddress(), profile.transport(), profile.requireECH(), profile.dnsServers()};
}

std::vector<DetailRow> profileDetailRows(const ProfileFacts& profile) {
  std::vector<DetailRow> rows;
  rows.push_back({"Выход", profile.origin});
  // No dial address: the row is left out, not shown empty.
  if (!profile.dialAddress.empty()) rows.push_back({"Адрес подключения", profile.dialAddress});
  rows.push_back({"Транспорт", transportName(profile.transport)});
  rows.push_back({"Внутреннее имя (ECH)", profile.requireECH ? "Обязательная защита" : "Обычный TLS"});
  std::string dns;
  for (const auto& server : profile.dnsServers) {
    if (!dns.empty()) dns += ", ";
    dns += server;
  }
  rows.push_back({"DNS-серверы", dns});
  return rows;
}

}  // namespace nv::ui
