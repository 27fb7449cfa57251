// The guards that nearly every operation starts with, and the resets of the automatic selection
// and of a tunnel the account no longer allows. None of them suspends.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {
// Connecting, connected, reasserting or disconnecting.
bool running(platform::VPNStatus s) { return int(s) >= int(platform::VPNStatus::connecting); }
}  // namespace

void VPNController::requireEditable() const {
  if (isActive(phase())) throw ProfileIssue(ProfileIssue::Case::busy);
  if (busy()) throw ProfileIssue(ProfileIssue::Case::busy);
  if (manager && manager->connection && running(manager->connection->status()))
    throw ProfileIssue(ProfileIssue::Case::busy);
}

void VPNController::ensureLocalAccess() const {
  if (!session()) throw AccountIssue(AccountIssue::Case::signIn);
  if (account() && account()->balance <= 0) throw AccountIssue(AccountIssue::Case::balance);
  if (session()->subscriptionDenied.value_or(false)) throw AccountIssue(AccountIssue::Case::subscriptionUnavailable);
}

void VPNController::clearSelectionError() {
  automaticFailure = false;
  failure = std::nullopt;
  accountMessage = std::nullopt;
  if (phase() == VPNPhase::failed) phase = VPNPhase::disconnected;
}

void VPNController::resetAutomatic() {
  if (selection) selection->cancel();
  selection = nullptr;
  automaticWarmup().cancel();
  automaticWarmup = tasks::Task<void>();
  selectionProgress = std::nullopt;
  if (preparationUpdates) {
    preparationUpdates->finish();
    preparationUpdates.reset();
  }
  retryRequestID.reset();
  // Only the automatically chosen server's profile goes; a fixed or manual one stays loaded.
  if (resolvedServerID()) {
    selectedScope.reset();
    profile = std::nullopt;
  }
  resolvedServerID = std::nullopt;
  resolvingID.reset();
}

void VPNController::stopForAccount() {
  if (connectionTask) connectionTask.cancel();
  resetAutomatic();
  automaticFailure = false;
  if (manager && manager->connection && running(manager->connection->status())) {
    requestedStop = true;
    stopTunnel(manager->connection);
  }
}

}  // namespace nv::app
