// The connect attempt: one cancellable task that makes sure a usable profile is loaded, by one
// road per selection mode, and then starts the system tunnel.
#include "clients/linux/App/controller/issues.hpp"
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {

tasks::Async<void> attemptBody(std::shared_ptr<VPNController> c) {
  tasks::checkCancellation();
  auto preparing = c->prepareConnection(false);
  co_await preparing;
  tasks::checkCancellation();
  auto starting = c->startAuthorizedTunnel();
  co_await starting;
}

tasks::Async<void> awaitTask(tasks::Task<void> task) {
  auto outcome = task.value();
  co_await outcome;
}

// The "ui_command" event of a failed or cancelled attempt.
journal::Fields failureEvent(const std::exception_ptr& e) {
  journal::Fields f{{"kind", "connect"},
                    {"phase", issues::cancellation(e) ? "cancelled" : "failed"},
                    {"stage", "prepare"},
                    {"result", "profile"}};
  if (auto a = issues::account(e)) {
    if (a->kind() == AccountIssue::Case::http) {
      f["result"] = "unavailable";
      f["http_status"] = std::to_string(a->status());
    } else if (a->kind() == AccountIssue::Case::network) {
      f["result"] = "connection";
    }
  } else {
    try {
      std::rethrow_exception(e);
    } catch (const ProfileIssue& p) {
      if (p.kind() == ProfileIssue::Case::storage) f["result"] = "device";
    } catch (...) {
    }
  }
  return f;
}

}  // namespace

tasks::Async<void> VPNController::connect() {
  auto self = shared_from_this();
  requireEditable();
  recoveryUsed = false;
  busy = true;
  clearSelectionError();
  const UUID attempt = UUID::random();
  attemptID = attempt;
  auto task = tasks::spawn(attemptBody(self));
  connectionTask = task;
  std::exception_ptr error;
  try {
    // Cancelling the caller cancels the attempt, which is then awaited to its end.
    auto waiting = tasks::withCancellationHandler(awaitTask(task), [task] { task.cancel(); });
    co_await waiting;
  } catch (...) {
    error = std::current_exception();
  }
  auto cleanUp = [this, attempt] {
    if (attemptID != attempt) return;
    connectionTask = tasks::Task<void>();
    busy = false;
    selectionProgress = std::nullopt;
  };
  if (!error) {
    cleanUp();
    co_return;
  }
  // A newer attempt took over: this one changes nothing.
  if (attemptID != attempt) throw Cancelled();
  resetAutomatic();
  const bool cancelled = issues::cancellation(error);
  const bool automaticMode = automatic();
  if (cancelled) {
    phase = VPNPhase::disconnected;
  } else if (automaticMode) {
    phase = VPNPhase::failed;
    failure = issues::message(error);
    automaticFailure = true;
  }
  record("ui_command", failureEvent(error));
  cleanUp();
  // The automatic road shows its failure itself.
  if (automaticMode && !cancelled) co_return;
  std::rethrow_exception(error);
}

tasks::Async<void> VPNController::prepareConnection(bool refreshProfile) {
  auto self = shared_from_this();
  restoreLocalSession();
  ensureLocalAccess();
  if (automatic() && !refreshProfile) {
    auto preparing = prepareAutomatic();
    co_await preparing;
    co_return;
  }
  loadSelectedProfile();
  if (!refreshProfile && canConnect()) co_return;
  if (!session() || session()->manual) throw ProfileIssue(ProfileIssue::Case::missing);
  if (refreshTask()) {
    auto running = refreshTask();
    auto outcome = running.value();
    co_await outcome;
    ensureLocalAccess();
    loadSelectedProfile();
    if (!refreshProfile && canConnect()) co_return;
  }
  auto balance = refreshBalance();
  co_await balance;
  ensureLocalAccess();
  if (!catalogTicket) {
    auto catalogue = refreshCatalogue(std::nullopt, true, true);
    co_await catalogue;
  }
  if (!session()) throw AccountIssue(AccountIssue::Case::signIn);
  auto server = selectedServer();
  if (!server || !session()->subscriptionID) throw AccountIssue(AccountIssue::Case::server);
  const AccountSession kept = *session();
  const PaidServer target = *server;
  const UUID subscription = *kept.subscriptionID;

  std::exception_ptr error;
  try {
    if (refreshProfile) {
      auto subscriptionRefresh = refreshSubscription();
      UUID now = co_await subscriptionRefresh;
      if (now != subscription) throw AccountIssue(AccountIssue::Case::server);
    }
    auto acquiring = acquirePaid(target.id, subscription, refreshProfile);
    co_await acquiring;
    ensureLocalAccess();
    std::optional<std::string> now = session() ? session()->scope() : std::nullopt;
    if (now != kept.scope()) throw AccountIssue(AccountIssue::Case::server);
    loadSelectedProfile();
    if (!canConnect()) throw Cancelled();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // The server was deleted on the service: the catalogue is loaded again without it.
  if (issues::http(error, 404, "server_not_found")) {
    // The reload stops whatever the account no longer allows; this attempt, which runs it, is
    // not stopped by it, so that the caller learns why the server is gone.
    auto running = std::exchange(connectionTask, tasks::Task<void>());
    std::exception_ptr reloadError;
    try {
      auto catalogue = refreshCatalogue(target.id, false, true);
      co_await catalogue;
    } catch (...) {
      reloadError = std::current_exception();
    }
    if (!connectionTask) connectionTask = running;
    if (reloadError) std::rethrow_exception(reloadError);
    throw AccountIssue::http(404, "server_not_found", std::nullopt);
  }
  std::rethrow_exception(error);
}

void VPNController::cancelConnection() {
  if (connectionTask) connectionTask.cancel();
  resetAutomatic();
  if (manager && manager->connection && int(manager->connection->status()) > int(platform::VPNStatus::disconnected)) {
    requestedStop = true;
    stopTunnel(manager->connection);
  }
}

}  // namespace nv::app
