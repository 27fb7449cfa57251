// What automatic preparation hands to its generic steps: the catalogue grouped by server, the
// warm-up's test whether a server still needs its profile, and the callback through which the
// waiting race takes in profiles stored while it waits.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

std::map<UUID, std::vector<PaidServer>> VPNController::groupByID(const std::vector<PaidServer>& list) {
  std::map<UUID, std::vector<PaidServer>> groups;
  for (const auto& s : list) groups[s.id].push_back(s);
  return groups;
}

// An identifier the catalogue lists twice is ambiguous: neither entry races.
std::vector<PaidServer> VPNController::raceable(const std::vector<PaidServer>& list) {
  auto groups = groupByID(list);
  std::vector<PaidServer> out;
  for (const auto& s : list) {
    bool eligible = s.eligible();
    if (eligible && groups[s.id].size() == 1) out.push_back(s);
  }
  return out;
}

std::function<bool(const PaidServer&)> VPNController::needsProfile(AccountSession signedIn, UUID subscription) {
  return [v = vault, signedIn = std::move(signedIn), subscription](const PaidServer& server) {
    auto scope = signedIn.scope(server.id, subscription);
    // A rejected key is not fetched again behind the recovery's back.
    if (signedIn.rejectedKeys && signedIn.rejectedKeys->count(server.id)) return false;
    try {
      return !v->paid(scope).has_value();
    } catch (...) {
      return true;
    }
  };
}

std::function<bool()> VPNController::moreProfiles(std::shared_ptr<int64_t> lastSeen, std::vector<PaidServer> eligible,
                                                  AccountSession signedIn, UUID subscription,
                                                  std::shared_ptr<AutomaticSelection> race) {
  std::weak_ptr<VPNController> weak = weak_from_this();
  std::weak_ptr<AutomaticSelection> weakRace = race;
  return [weak, lastSeen = std::move(lastSeen), eligible = std::move(eligible), signedIn = std::move(signedIn),
          subscription, weakRace] {
    auto self = weak.lock();
    if (!self) return false;
    if (self->profileRevision != *lastSeen) {
      *lastSeen = self->profileRevision;
      try {
        auto more = self->candidates(eligible, signedIn, subscription);
        if (auto r = weakRace.lock()) r->add(more);
      } catch (...) {
        // The next stored profile tries again.
      }
    }
    return self->profileWarmup().has_value() || bool(self->automaticWarmup());
  };
}

}  // namespace nv::app
