// The account side of the controller: the stored session brought back at start and the profile
// a connect would use.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

void VPNController::restoreLocalSession() {
  if (loadedSession) return;
  // A read error reaches the caller and leaves loadedSession false, so the next call reads again.
  auto stored = vault->readSession();
  if (!stored) {
    loadedSession = true;
    return;
  }
  // A session of another service configuration: start signed out, showing nothing.
  if (stored->audience.value_or(AccountAPI::previousAudience()) != api->audience()) {
    vault->clearAccount();
    loadedSession = true;
    return;
  }
  session = *stored;
  if (stored->cachedAccount && stored->cachedAccount->main_user_id == stored->userID) account = *stored->cachedAccount;
  else account = std::nullopt;
  bool manualStored = false;
  try {
    manualStored = vault->manual().has_value();
  } catch (...) {
  }
  hasManual = manualStored;
  if (!stored->subscriptionDenied.value_or(false) && (!account() || account()->balance > 0)) {
    if (stored->cachedServers && stored->subscriptionID) {
      servers = *stored->cachedServers;
      catalogTicket = 0;
    } else if (stored->serverID && stored->subscriptionID) {
      // The fixed server can be shown and used before the catalogue loads.
      std::optional<SavedProfile> paid;
      try {
        paid = vault->paid(stored->scope(*stored->serverID, *stored->subscriptionID));
      } catch (...) {
      }
      if (paid) servers = std::vector<PaidServer>{{*stored->serverID, paid->dialAddress(), kNeravelConnect, std::nullopt, std::nullopt}};
    }
    loadSelectedProfile();
  }
  loadedSession = true;
}

void VPNController::loadSelectedProfile() {
  profile = std::nullopt;
  selectedScope.reset();
  if (!session()) return;
  // Stored bytes that no longer validate count as nothing stored.
  try {
    if (session()->manual) {
      profile = vault->manual();
      return;
    }
    auto scope = targetScope();
    auto server = selectedServer();
    if (!scope || !server) return;
    auto stored = vault->paid(*scope);
    if (!stored) return;
    // The exit refused this very key.
    if (session()->rejectedKeys) {
      auto it = session()->rejectedKeys->find(server->id);
      if (it != session()->rejectedKeys->end() &&
          std::equal(it->second.begin(), it->second.end(), stored->keyFingerprint().begin(),
                     stored->keyFingerprint().end()))
        return;
    }
    if (automatic() && !server->allows(*stored)) throw AccountIssue(AccountIssue::Case::noAutomaticServer);
    profile = *stored;
    selectedScope = *scope;
  } catch (const ProfileIssue& e) {
    if (e.kind() != ProfileIssue::Case::invalid) throw;
  }
}

}  // namespace nv::app
