// Test aids of the controller's road: a controller over the real file secret store in a home of
// its own, tunnel configurations that record what the controller asked of them on the way to
// the real or the fake host, and waits that run the Qt loop.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/activation/fake_activator.hpp"
#include "clients/linux/Platform/tunnel/fake_tunnel.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::road {

using namespace std::chrono_literals;
using app::VPNController;

class RecordingManagers;

// A connection as the controller holds it: every call goes to the real one; starts are kept.
class RecordingConnection final : public platform::TunnelConnection {
 public:
  RecordingConnection(std::shared_ptr<platform::TunnelConnection> inner, RecordingManagers* owner)
      : inner_(std::move(inner)), owner_(owner) {}
  platform::VPNStatus status() override { return inner_->status(); }
  void startTunnel(const platform::StartOptions& options) override;
  void stopTunnel() override { inner_->stopTunnel(); }
  void sendProviderMessage(platform::Bytes m, std::function<void(std::optional<platform::Bytes>)> r) override {
    inner_->sendProviderMessage(std::move(m), std::move(r));
  }
  void fetchLastDisconnectError(std::function<void(std::optional<platform::DisconnectError>)> done) override {
    inner_->fetchLastDisconnectError(std::move(done));
  }
  const std::shared_ptr<platform::TunnelConnection>& inner() const { return inner_; }

 private:
  std::shared_ptr<platform::TunnelConnection> inner_;
  RecordingManagers* owner_;
};

class RecordingManagers final : public platform::TunnelManagers {
 public:
  explicit RecordingManagers(std::shared_ptr<platform::TunnelManagers> inner) : inner_(std::move(inner)) {}

  std::vector<platform::TunnelProviderManager> loadAll() override {
    ++loads;
    auto all = inner_->loadAll();
    for (auto& m : all) wrap(m);
    return all;
  }
  void save(platform::TunnelProviderManager& m) override {
    ++saves;
    if (beforeSave) beforeSave();
    unwrap(m);
    inner_->save(m);
    wrap(m);
  }
  void load(platform::TunnelProviderManager& m) override {
    unwrap(m);
    inner_->load(m);
    wrap(m);
  }
  void remove(const platform::TunnelProviderManager& m) override {
    auto copy = m;
    unwrap(copy);
    inner_->remove(copy);
  }
  std::unique_ptr<platform::StatusSubscription> observeStatus(std::function<void(const std::string&)> changed) override {
    return inner_->observeStatus(std::move(changed));
  }

  std::vector<platform::StartOptions> starts() const {
    std::lock_guard lk(mu_);
    return starts_;
  }
  void recordStart(const platform::StartOptions& o) {
    std::lock_guard lk(mu_);
    starts_.push_back(o);
  }
  platform::TunnelManagers& inner() { return *inner_; }

  std::atomic<int> loads{0};
  std::atomic<int> saves{0};
  // Runs on the thread of the save, before it; set it before the controller is made.
  std::function<void()> beforeSave;

 private:
  void wrap(platform::TunnelProviderManager& m) {
    if (!m.connection) return;
    std::lock_guard lk(mu_);
    auto& w = wrappers_[m.connection.get()];
    auto kept = w.lock();
    if (!kept) {
      kept = std::make_shared<RecordingConnection>(m.connection, this);
      w = kept;
      held_.push_back(kept);
    }
    m.connection = kept;
  }
  void unwrap(platform::TunnelProviderManager& m) {
    if (auto r = std::dynamic_pointer_cast<RecordingConnection>(m.connection)) m.connection = r->inner();
  }

  std::shared_ptr<platform::TunnelManagers> inner_;
  mutable std::mutex mu_;
  std::vector<platform::StartOptions> starts_;
  std::map<platform::TunnelConnection*, std::weak_ptr<RecordingConnection>> wrappers_;
  std::vector<std::shared_ptr<RecordingConnection>> held_;
};

inline void RecordingConnection::startTunnel(const platform::StartOptions& options) {
  owner_->recordStart(options);
  inner_->startTunnel(options);
}

// A launch request that profile validation takes, for tests that start nothing; n tells its key
// and dial address apart.
inline app::SavedProfile numberedProfile(int n) {
  std::string text = R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.test","transport":"h2",)"
                     R"("token":"token-)" + std::to_string(n) +
                     R"(","addresses":["10.8.0.2"]},"trust_pem":"PEM","dial_address":"203.0.113.)" + std::to_string(n) +
                     R"(:443","dns":["1.1.1.1"]})";
  return app::SavedProfile(app::Bytes(text.begin(), text.end()));
}

// The vault the controller uses, counting its calls; an operation named in `failing` throws
// ProfileIssue::storage without reaching the store.
class CountingVault final : public app::AccountVault {
 public:
  explicit CountingVault(std::shared_ptr<app::AccountVault> inner) : inner_(std::move(inner)) {}

  std::optional<app::AccountSession> readSession() override { return count("readSession"), inner_->readSession(); }
  void store(const app::AccountSession& s) override { count("store"), inner_->store(s); }
  void clearAccount() override { count("clearAccount"), inner_->clearAccount(); }
  void clearPaid() override { count("clearPaid"), inner_->clearPaid(); }
  std::optional<app::SavedProfile> manual() override { return count("manual"), inner_->manual(); }
  std::optional<app::SavedProfile> paid(const std::string& scope) override { return count("paid"), inner_->paid(scope); }
  void savePaid(const app::SavedProfile& p, const std::string& scope) override {
    count("savePaid"), inner_->savePaid(p, scope);
  }
  void discardPaid(const std::string& scope) override { count("discardPaid"), inner_->discardPaid(scope); }

  // Calls since the last reset, by operation.
  std::map<std::string, int> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int calls(const std::string& op) const {
    auto all = calls();
    auto it = all.find(op);
    return it == all.end() ? 0 : it->second;
  }
  // Writes: store, clearAccount, clearPaid, savePaid and discardPaid.
  int writes() const {
    return calls("store") + calls("clearAccount") + calls("clearPaid") + calls("savePaid") + calls("discardPaid");
  }
  void reset() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  std::set<std::string> failing;

 private:
  void count(const std::string& op) {
    {
      std::lock_guard lk(mu_);
      ++calls_[op];
    }
    if (failing.contains(op)) throw app::ProfileIssue(app::ProfileIssue::Case::storage);
  }
  std::shared_ptr<app::AccountVault> inner_;
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
};

struct Recorded {
  std::string event;
  journal::Fields fields;
  bool operator==(const Recorded&) const = default;
};

// A controller over the real file secret store in a home of its own, with manual clocks and a
// recorded journal. Members set before make() replace the defaults.
class Road {
 public:
  Road()
      : secrets(std::make_shared<platform::FileSecretStore>(platform::FileSecretStore::forHome(home.path.string()))),
        store(std::make_shared<app::ProfileStore>(secrets, "group.test")),
        vault(std::make_shared<CountingVault>(std::make_shared<app::DeviceAccountVault>(store))),
        clock(std::make_shared<app::tasks::ManualClock>()),
        uptimeClock(std::make_shared<app::tasks::ManualClock>()) {}

  // Activations that the fake host completes at once.
  void activateAtOnce() {
    auto activator = std::make_shared<platform::FakeActivator>();
    submit = [activator](std::shared_ptr<platform::ActivationRequest> r) {
      activator->submit(r);
      activator->finish(r, platform::ActivationResult::completed);
    };
  }

  std::shared_ptr<VPNController> make() {
    VPNController::Dependencies d;
    d.api = api ? api : std::make_shared<app::AccountAPI>("https://portal.test", "https://portal.test/subscriptions");
    d.vault = vault;
    d.store = store;
    d.managers = managers ? managers : std::make_shared<platform::FakeTunnelManagers>();
    d.makeSelection = makeSelection ? makeSelection : [] { return app::AutomaticSelection::make(7, nullptr); };
    d.submit = submit ? submit : [this](std::shared_ptr<platform::ActivationRequest> r) { submitted.push_back(std::move(r)); };
    d.clocks.wall = [this] { return wall; };
    d.clocks.uptime = uptimeClock;
    d.clocks.continuous = clock;
    d.clocks.heartbeat = clock;
    d.journal = journalSink ? journalSink : [this](std::string event, journal::Fields fields) {
      journal.push_back({std::move(event), std::move(fields)});
    };
    return VPNController::make(std::move(d));
  }

  // The events recorded under this name, in order.
  std::vector<journal::Fields> events(const std::string& name) const {
    std::vector<journal::Fields> out;
    for (const auto& r : journal)
      if (r.event == name) out.push_back(r.fields);
    return out;
  }

  testing::TempDir home{"nv-road"};  // mode 0700, as the secret store wants of a home
  std::shared_ptr<platform::FileSecretStore> secrets;
  std::shared_ptr<app::ProfileStore> store;
  std::shared_ptr<CountingVault> vault;
  std::shared_ptr<app::tasks::ManualClock> clock;        // heartbeat and continuous time
  std::shared_ptr<app::tasks::ManualClock> uptimeClock;  // the system uptime
  std::shared_ptr<app::AccountAPI> api;
  std::shared_ptr<platform::TunnelManagers> managers;
  VPNController::MakeSelection makeSelection;
  app::SystemExtensionActivation::Submit submit;
  VPNController::Journal journalSink;
  app::SystemTime wall = std::chrono::system_clock::now();
  std::vector<Recorded> journal;
  std::vector<std::shared_ptr<platform::ActivationRequest>> submitted;
};

// A saved configuration of this user with a fake connection in `status`, held by the controller
// (made with the default fake configurations); later status changes of the fake are notified.
inline platform::FakeTunnelConnection& holdTunnel(VPNController& c, platform::VPNStatus status) {
  auto fakes = std::static_pointer_cast<platform::FakeTunnelManagers>(c.managers);
  platform::TunnelProviderManager m;
  m.providerBundleIdentifier = c.providerID();
  fakes->save(m);
  auto& fake = static_cast<platform::FakeTunnelConnection&>(*m.connection);
  auto notify = std::exchange(fake.onStatus, nullptr);
  fake.setStatus(status);
  fake.onStatus = std::move(notify);
  c.manager = m;
  return fake;
}

// This device's configuration (its key identifier included) with a fake connection in `status`,
// saved in the default fake configurations, where the account refresh finds it.
inline platform::FakeTunnelConnection& holdDeviceTunnel(VPNController& c, platform::VPNStatus status) {
  auto& fake = holdTunnel(c, status);
  auto fakes = std::static_pointer_cast<platform::FakeTunnelManagers>(c.managers);
  c.manager->providerConfiguration = app::DirectTunnelProfile::settings(app::DirectTunnelProfile::deviceKey(*c.store));
  for (auto& m : fakes->managers)
    if (m.identifier == c.manager->identifier) m.providerConfiguration = c.manager->providerConfiguration;
  return fake;
}

// Runs the task to its end and gives how it ended: "" for success, "cancelled", or the error's
// type and message.
template <class T>
std::string outcome(const app::tasks::Task<T>& task, std::chrono::milliseconds timeout = 30s) {
  if (!app::tasks::testing::runUntil([&] { return task.done(); }, timeout)) return "did not end";
  try {
    task.value().await_resume();
    return "";
  } catch (const app::Cancelled&) {
    return "cancelled";
  } catch (const app::AccountIssue& e) {
    return std::string("AccountIssue: ") + e.what();
  } catch (const app::ProfileIssue& e) {
    return std::string("ProfileIssue: ") + e.what();
  } catch (const app::DecodeError& e) {
    return std::string("DecodeError: ") + e.what();
  } catch (const app::ActivationIssue& e) {
    return std::string("ActivationIssue: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The AccountIssue the ended task threw, if it threw one.
template <class T>
std::optional<app::AccountIssue> accountError(const app::tasks::Task<T>& task) {
  if (!task.done()) return std::nullopt;
  try {
    task.value().await_resume();
  } catch (const app::AccountIssue& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

inline std::string accountText(app::AccountIssue::Case c) { return std::string("AccountIssue: ") + app::AccountIssue(c).what(); }
inline std::string profileText(app::ProfileIssue::Case c) { return std::string("ProfileIssue: ") + app::ProfileIssue(c).what(); }

}  // namespace nv::road
