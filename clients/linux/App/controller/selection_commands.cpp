// The user's choice of connection target: automatic, one fixed paid server or the imported
// profile, and the selected server's profile fetched again.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

void VPNController::acknowledgeCatalogWarning() {
  if (!catalogWarning() || !session()) return;
  catalogWarning = std::nullopt;
  AccountSession changed = *session();
  changed.catalogWarningAcknowledged = true;
  // Shown as acknowledged even when the keychain refuses the write.
  try {
    vault->store(changed);
  } catch (...) {
  }
  session = changed;
}

void VPNController::selectAutomatic() {
  requireEditable();
  ensureLocalAccess();
  AccountSession changed = *session();
  // Automatic has no flag of its own: it is a session that is not manual and has no server, so
  // both fields are cleared.
  changed.manual = false;
  changed.serverID.reset();
  // Stored before anything in memory changes: if the write throws, the old session, profile and
  // scope remain in use.
  vault->store(changed);
  session = changed;
  resetAutomatic();
  profile = std::nullopt;
  selectedScope.reset();
  clearSelectionError();
}

tasks::Async<void> VPNController::selectServer(UUID id) {
  auto self = shared_from_this();
  requireEditable();
  ensureLocalAccess();
  // The profile's scope is built from server and subscription, so both must be known before the
  // choice is saved.
  if (!session()->subscriptionID ||
      std::none_of(servers().begin(), servers().end(), [&](const PaidServer& s) { return s.id == id; }))
    throw AccountIssue(AccountIssue::Case::server);
  // Held across the await below, which keeps checkDueRefresh and retryAutomatic from acting
  // meanwhile. A failed write and a failed preparation both have to clear it again.
  busy = true;
  resetAutomatic();
  clearSelectionError();
  AccountSession changed = *session();
  changed.manual = false;
  changed.serverID = id;
  try {
    vault->store(changed);
  } catch (...) {
    busy = false;
    throw;
  }
  // From here the choice stands: if the preparation fails, the error is reported but the server
  // stays selected.
  session = changed;
  std::exception_ptr error;
  try {
    auto preparing = prepareConnection(false);
    co_await preparing;
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) accountMessage = std::nullopt;
  busy = false;
  if (error) std::rethrow_exception(error);
}

void VPNController::selectManual() {
  requireEditable();
  ensureLocalAccess();
  auto manual = vault->manual();
  // Checked before the generation changes, so a missing import leaves the current selection
  // untouched.
  if (!manual) throw ProfileIssue(ProfileIssue::Case::missing);
  generation = UUID::random();
  resetAutomatic();
  clearSelectionError();
  AccountSession changed = *session();
  // The fixed server's ID stays in the session; manual takes precedence over it.
  changed.manual = true;
  vault->store(changed);
  session = changed;
  selectedScope.reset();
  profile = *manual;
}

// Before a file import: replies and paid downloads of the old generation are dropped.
void VPNController::beginManualSelection() { generation = UUID::random(); }

tasks::Async<void> VPNController::refreshSelectedProfile() {
  auto self = shared_from_this();
  requireEditable();
  if (!session() || session()->manual || !selectedServer()) throw AccountIssue(AccountIssue::Case::server);
  busy = true;
  std::exception_ptr error;
  try {
    auto preparing = prepareConnection(true);
    co_await preparing;
  } catch (...) {
    // Kept and rethrown below, so busy is cleared on success and failure alike.
    error = std::current_exception();
  }
  busy = false;
  if (error) std::rethrow_exception(error);
}

}  // namespace nv::app
