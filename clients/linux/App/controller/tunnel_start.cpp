// Starting the loaded profile as this device's system tunnel: this device's configuration is
// found among the user's (or made), the tunnel host activated, the configuration written and
// saved, and the tunnel started with the sealed options.
#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"

namespace nv::app {

namespace {

constexpr const char* kDescription = "Neravel VPN";

// Connecting, connected, reasserting or disconnecting.
bool running(platform::VPNStatus s) { return int(s) >= int(platform::VPNStatus::connecting); }

// The host keeps the configurations, so it answers for them only once it runs and serves this
// user; until then the activation is what tells why.
bool untilActive(const platform::ProviderError& e) {
  using R = platform::ProviderError::Reason;
  return e.reason() == R::unreachable || e.reason() == R::forbidden || e.reason() == R::policy;
}

}  // namespace

tasks::Async<void> VPNController::startAuthorizedTunnel() {
  auto self = shared_from_this();
  tasks::checkCancellation();
  if (!canConnect()) throw AccountIssue(AccountIssue::Case::balance);
  const UUID gen = generation;
  if (!profile()) throw ProfileIssue(ProfileIssue::Case::missing);
  const SavedProfile prof = *profile();

  busy = true;
  failure = std::nullopt;
  // A step that suspended finds out whether the start still stands.
  auto current = [this, gen] {
    if (tasks::isCancelled() || generation != gen || !session()) throw Cancelled();
  };
  auto choose = [this](std::vector<platform::TunnelProviderManager> all) {
    for (auto& m : all) {
      // Configurations of another device key are passed over and left as they are.
      if (m.tunnelProvider && m.providerBundleIdentifier == providerID() && directKey &&
          DirectTunnelProfile::belongsToUser(m.providerConfiguration, *directKey)) {
        manager = std::move(m);
        return;
      }
    }
    manager = platform::TunnelProviderManager();
  };

  std::exception_ptr error;
  try {
    Bytes key = DirectTunnelProfile::deviceKey(*store);
    directKey = key;
    std::optional<std::vector<platform::TunnelProviderManager>> loaded;
    {
      auto load = tasks::offThread([m = managers] { return m->loadAll(); }, hostCalls());
      try {
        loaded = co_await load;
      } catch (const platform::ProviderError& e) {
        if (!untilActive(e)) throw;
      }
    }
    current();
    if (loaded) choose(std::move(*loaded));

    if (loaded && manager->connection && running(manager->connection->status())) {
      // Already up or on its way: only follow it.
      syncStatus();
    } else {
      auto activating = activation->activate(providerID(), extensionApproval());
      co_await activating;
      awaitingExtensionApproval = false;
      current();
      if (!loaded) {
        auto load = tasks::offThread([m = managers] { return m->loadAll(); }, hostCalls());
        auto all = co_await load;
        current();
        choose(std::move(all));
      }

      requestedStop = false;
      platform::TunnelProviderManager configured = *manager;
      configured.tunnelProvider = true;
      configured.providerBundleIdentifier = providerID();
      configured.serverAddress = prof.dialAddress();
      configured.providerConfiguration = DirectTunnelProfile::settings(key);
      configured.localizedDescription = kDescription;
      configured.enabled = true;
      auto saving = tasks::offThread(
          [m = managers, configured]() mutable {
            m->save(configured);
            m->load(configured);
            return configured;
          },
          hostCalls());
      manager = co_await saving;
      if (!manager->connection) throw ProfileIssue(ProfileIssue::Case::systemVPN);
      current();
      // The profile may have been replaced or removed while the configuration was saved.
      if (!canConnect() || !profile() || profile()->envelope() != prof.envelope())
        throw AccountIssue(AccountIssue::Case::server);
      auto options = tunnelOptions(prof);
      auto starting = tasks::offThread([connection = manager->connection, options] { connection->startTunnel(options); },
                                       hostCalls());
      co_await starting;
      phase = VPNPhase::connecting;
      record("ui_command", {{"phase", "requested"}, {"kind", "connect"}});
    }
  } catch (...) {
    error = std::current_exception();
  }

  std::exception_ptr thrown = error;
  if (error) {
    std::optional<std::string> shown;
    try {
      std::rethrow_exception(error);
    } catch (const Cancelled&) {
      thrown = std::make_exception_ptr(Cancelled());
    } catch (const AccountIssue&) {
      if (tasks::isCancelled()) thrown = std::make_exception_ptr(Cancelled());
    } catch (const ActivationIssue& a) {
      if (tasks::isCancelled()) {
        thrown = std::make_exception_ptr(Cancelled());
      } else {
        // The approval step opened the settings already when it ran during this start.
        if (a.kind() == ActivationIssue::Case::denied && !awaitingExtensionApproval())
          openExtensionSettings();
        shown = a.what();
      }
    } catch (...) {
      if (tasks::isCancelled()) {
        thrown = std::make_exception_ptr(Cancelled());
      } else {
        ProfileIssue issue(ProfileIssue::Case::systemVPN);
        shown = issue.errorDescription();
        thrown = std::make_exception_ptr(issue);
      }
    }
    if (shown) {
      failure = *shown;
      phase = VPNPhase::failed;
      record("ui_command", {{"phase", "failed"}, {"result", "policy"}});
    }
  }
  awaitingExtensionApproval = false;
  busy = false;
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace nv::app
