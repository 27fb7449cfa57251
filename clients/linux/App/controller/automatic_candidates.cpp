// The race's candidates from the stored paid profiles, and adopting one of them as the
// connection target (the race's winner, or a reserve the tunnel host asked for).
#include "clients/linux/App/controller/vpn_controller.hpp"

#include <algorithm>

namespace nv::app {

namespace {

// The exit refused this very key of the server.
bool rejected(const AccountSession& s, const UUID& server, const SavedProfile& profile) {
  if (!s.rejectedKeys) return false;
  auto it = s.rejectedKeys->find(server);
  if (it == s.rejectedKeys->end()) return false;
  const auto& fp = profile.keyFingerprint();
  return std::equal(it->second.begin(), it->second.end(), fp.begin(), fp.end());
}

}  // namespace

std::vector<AutomaticCandidate> VPNController::candidates(const std::vector<PaidServer>& list,
                                                          const AccountSession& signedIn, UUID subscription) {
  std::vector<AutomaticCandidate> out;
  for (const auto& server : list) {
    std::optional<SavedProfile> stored;
    try {
      stored = vault->paid(signedIn.scope(server.id, subscription));
    } catch (const ProfileIssue& e) {
      // Stored bytes that no longer validate are no profile; other failures end the call.
      if (e.kind() != ProfileIssue::Case::invalid) throw;
      continue;
    }
    if (!stored || rejected(signedIn, server.id, *stored)) continue;
    if (server.allows(*stored)) out.emplace_back(server, *stored);
  }
  return out;
}

void VPNController::resolve(const AutomaticCandidate& c) {
  ensureLocalAccess();
  auto refuse = [] { throw AccountIssue(AccountIssue::Case::noAutomaticServer); };
  if (!automatic()) refuse();
  if (std::find(servers().begin(), servers().end(), c.node) == servers().end()) refuse();
  if (!c.node.allows(c.profile)) refuse();
  if (!session() || !session()->subscriptionID) refuse();
  if (rejected(*session(), c.node.id, c.profile)) refuse();
  auto scope = session()->scope(c.node.id, *session()->subscriptionID);
  auto stored = vault->paid(scope);
  if (!stored || stored->envelope() != c.profile.envelope()) refuse();
  resolvedServerID = c.node.id;
  selectedScope = scope;
  profile = c.profile;
}

}  // namespace nv::app
