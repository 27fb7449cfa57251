// What the profile details sheet shows of a saved profile: its exit, the first hop's dial
// address when it has one, the transport, whether encrypted client hello is required, and the
// DNS servers, as labelled rows in this order.
#pragma once

#include <string>
#include <vector>

#include "clients/linux/Shared/profiles/saved_profile.hpp"

namespace nv::ui {

struct DetailRow {
  std::string label;
  std::string value;
  bool operator==(const DetailRow&) const = default;
};

// The members of a profile the sheet reads.
struct ProfileFacts {
  std::string origin;
  std::string dialAddress;
  std::string transport;
  bool requireECH = false;
  std::vector<std::string> dnsServers;

  static ProfileFacts of(const app::SavedProfile& profile);
};

std::vector<DetailRow> profileDetailRows(const ProfileFacts& profile);

}  // namespace nv::ui
