// The account refresh: the stored session restored once, this device's tunnel configuration
// found, the phase synced with it, balance and catalogue reloaded, and the next refresh due an
// hour later. One runs at a time; a second call joins it.
#include "clients/linux/App/controller/issues.hpp"
#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"

namespace nv::app {

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(3600);

tasks::Async<void> awaitTask(tasks::Task<void> task) {
  auto outcome = task.value();
  co_await outcome;
}

// Waits for the background warm-up of the catalogue, if one runs.
tasks::Async<void> awaitWarmup(std::shared_ptr<VPNController> c) {
  if (!c->profileWarmup()) co_return;
  auto warming = awaitTask(c->profileWarmup()->task);
  co_await warming;
}

tasks::Async<void> refreshBody(std::shared_ptr<VPNController> c, std::optional<std::string> token) {
  auto current = [&] {
    std::optional<std::string> now;
    if (c->session()) now = c->session()->token;
    return now == token;
  };
  std::exception_ptr error;
  try {
    Bytes key = DirectTunnelProfile::deviceKey(*c->store);
    c->directKey = key;
    std::optional<std::vector<platform::TunnelProviderManager>> loaded;
    try {
      auto load = tasks::offThread([m = c->managers] { return m->loadAll(); }, c->hostCalls());
      loaded = co_await load;
    } catch (...) {
      // Not loadable: the configuration stays as it was and nothing is synced.
    }
    bool go = true;
    if (loaded) {
      if (!current()) {
        go = false;
      } else {
        if (!c->busy()) {
          std::optional<platform::TunnelProviderManager> mine;
          for (auto& m : *loaded) {
            if (m.tunnelProvider && m.providerBundleIdentifier == c->providerID() && c->directKey &&
                DirectTunnelProfile::belongsToUser(m.providerConfiguration, *c->directKey)) {
              mine = std::move(m);
              break;
            }
          }
          c->manager = std::move(mine);
        }
        c->syncStatus();
      }
    }
    if (go && current()) {
      if (!c->session()) {
        c->stopForAccount();
      } else {
        auto balance = c->refreshBalance();
        co_await balance;
        auto catalogue = c->refreshCatalogue(std::nullopt, true, true);
        co_await catalogue;
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  // A session of another sign-in keeps its own messages; a cancellation is never shown.
  if (error && !issues::cancellation(error) && (!c->session() || c->session()->token == token))
    c->accountMessage = issues::message(error);
  c->refreshTask = tasks::Task<void>();
  c->nextAccountRefresh = c->clocks.wall() + kRefreshInterval;
}

tasks::Async<void> refreshWhenDue(std::shared_ptr<VPNController> c) {
  auto refreshing = c->refresh();
  co_await refreshing;
}

}  // namespace

tasks::Async<void> VPNController::refresh() {
  auto self = shared_from_this();
  if (refreshTask()) {
    auto joined = awaitTask(refreshTask());
    co_await joined;
    auto warming = awaitWarmup(self);
    co_await warming;
    co_return;
  }
  if (profileWarmup()) {
    auto warming = awaitWarmup(self);
    co_await warming;
    co_return;
  }
  if (busy()) co_return;
  try {
    restoreLocalSession();
  } catch (...) {
    accountMessage = issues::message(std::current_exception());
    co_return;
  }
  std::optional<std::string> token;
  if (session()) token = session()->token;
  auto task = tasks::spawn(refreshBody(self, token));
  refreshTask = task;
  auto body = awaitTask(task);
  co_await body;
  auto warming = awaitWarmup(self);
  co_await warming;
}

void VPNController::setSceneActive(bool active) { sceneActive = active; }

void VPNController::checkDueRefresh() {
  if (!session() || !nextAccountRefresh || clocks.wall() < *nextAccountRefresh || busy()) return;
  // While the window is not active, only an active phase lets the refresh start.
  if (!sceneActive && !isActive(phase())) return;
  nextAccountRefresh.reset();
  tasks::spawn(refreshWhenDue(shared_from_this()));
}

}  // namespace nv::app
