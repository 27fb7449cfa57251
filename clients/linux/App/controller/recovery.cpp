// A paid profile carries a key that the exit can stop accepting. Once per connection attempt the
// controller gets past that on its own: it stops the tunnel, records the refused key's
// fingerprint for the server in the session, throws the stored profile away, refreshes the
// account, downloads a fresh profile for the same server and starts the tunnel again.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {

using platform::VPNStatus;
using namespace std::chrono_literals;

constexpr int kStopChecks = 50;
constexpr auto kStopWait = 100ms;

// Connecting, connected, reasserting or disconnecting.
bool running(VPNStatus s) { return int(s) > int(VPNStatus::disconnected); }

// The user's message of an error; none for a cancellation, which is never shown.
std::optional<std::string> message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return std::nullopt;
  } catch (const AccountIssue& i) {
    return i.errorDescription();
  } catch (const std::exception& x) {
    return std::string(x.what());
  } catch (...) {
    return ProfileIssue(ProfileIssue::Case::systemVPN).errorDescription();
  }
}

}  // namespace

tasks::Async<void> VPNController::recoverRejectedKey() {
  auto self = shared_from_this();
  if (busy() || requestedStop || !selectedScope || !profile() || !targetID() || !manager || !manager->connection)
    co_return;
  const std::string scope = *selectedScope;
  const SavedProfile previous = *profile();
  const UUID server = *targetID();
  const UUID remembered = generation;
  const auto connection = manager->connection;

  busy = true;
  recoveryInProgress = true;
  requestedStop = true;
  stopTunnel(connection);
  if (selection) selection->cancel();
  selection = nullptr;
  refreshTask().cancel();

  std::exception_ptr error;
  try {
    discardRejected(scope, server, previous);
    // A check that finds the tunnel down does not sleep.
    for (int i = 0; i < kStopChecks; ++i) {
      if (!running(connection->status())) continue;
      auto nap = tasks::sleepFor(clocks.continuous, kStopWait);
      co_await nap;
      if (tasks::isCancelled() || generation != remembered || !session()) throw Cancelled();
    }
    if (running(connection->status())) throw ProfileIssue(ProfileIssue::Case::busy);
    auto renewing = renewRejectedProfile(scope, server, previous);
    co_await renewing;
    busy = false;
    auto starting = startAuthorizedTunnel();
    co_await starting;
    recoveryInProgress = false;
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // A new account generation (a sign-out, say) ends the recovery silently.
  if (generation == remembered) {
    resetAutomatic();
    if (auto text = message(error)) {
      failure = *text;
      phase = VPNPhase::failed;
    }
  }
  busy = false;
  recoveryInProgress = false;
}

void VPNController::discardRejected(const std::string& scope, UUID server, const SavedProfile& previous) {
  if (!session() || targetScope() != scope) throw AccountIssue(AccountIssue::Case::server);
  profile = std::nullopt;
  selectedScope.reset();
  const auto& fp = previous.keyFingerprint();
  Bytes fingerprint(fp.begin(), fp.end());
  auto changed = *session();
  bool recorded = false;
  if (changed.rejectedKeys) {
    auto it = changed.rejectedKeys->find(server);
    recorded = it != changed.rejectedKeys->end() && it->second == fingerprint;
  }
  if (!recorded) {
    // Account replies still in flight would bring the refused profile back.
    replies.startGeneration();
    if (!changed.rejectedKeys) changed.rejectedKeys.emplace();
    (*changed.rejectedKeys)[server] = fingerprint;
    vault->store(changed);
    session = changed;
  }
  vault->discardPaid(scope);
}

tasks::Async<void> VPNController::renewRejectedProfile(std::string scope, UUID server, SavedProfile previous) {
  auto self = shared_from_this();
  refreshTask().cancel();
  if (profileWarmup()) profileWarmup()->task.cancel();
  // With the fingerprint recorded already this only clears the profile and discards the stored one.
  discardRejected(scope, server, previous);
  if (auto refreshing = refreshTask()) {
    auto finished = refreshing.value();
    try {
      co_await finished;
    } catch (...) {
      // Its outcome is the refresh's own.
    }
  }
  auto balance = refreshBalance();
  co_await balance;
  if (!account() || account()->balance <= 0) throw AccountIssue(AccountIssue::Case::balance);
  auto subscribing = refreshSubscription();
  UUID subscription = co_await subscribing;
  if (targetScope() != scope) throw AccountIssue(AccountIssue::Case::server);
  auto download = acquirePaid(server, subscription, true);
  co_await download;
  ensureLocalAccess();
  if (targetScope() != scope) throw AccountIssue(AccountIssue::Case::server);
  loadSelectedProfile();
  if (!canConnect()) throw Cancelled();
}

}  // namespace nv::app
