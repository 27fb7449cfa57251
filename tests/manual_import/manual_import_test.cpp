// Saving and removing an imported profile against the real tunnel host in its namespaces: the
// host holds configurations of this device's key, of another device's key and of another
// provider, one of this device's runs a tunnel through the rig's exit, and the host's own
// journal lines are pulled into the application's journal before a configuration goes.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/App/journal/direct_journal_client.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/profiles_testing.hpp"
#include "core/net/pem_testdata.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace nv::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::VPNStatus;
using Json = nlohmann::json;

constexpr const char* kProvider = "app.neravel.vpn.PacketTunnel";
const UUID kSubscription = *UUID::parse("5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716");
const UUID kServer = *UUID::parse("0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5b");

struct Recorded {
  std::string event;
  journal::Fields fields;
  bool operator==(const Recorded&) const = default;
};

std::string outcome(const std::exception_ptr& e) {
  if (!e) return "done";
  try {
    std::rethrow_exception(e);
  } catch (const ProfileIssue& p) {
    return p.errorDescription();
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (const std::exception& x) {
    return std::string("other: ") + x.what();
  }
}

std::string outcomeOf(const std::function<void()>& fn) {
  try {
    fn();
    return "done";
  } catch (...) {
    return outcome(std::current_exception());
  }
}

std::string message(ProfileIssue::Case c) { return ProfileIssue(c).errorDescription(); }

// The application of one device user, in this process: its secret store, the tunnel host's
// socket and a controller over both.
class Device {
 public:
  explicit Device(const nv::testing::host::HostRig& rig) {
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    settings::testhooks::use(settings::Settings::parse("NeravelAppGroup = group.test\n"));
    secrets = std::make_shared<platform::FileSecretStore>(dir + "/secrets");
    store = std::make_shared<ProfileStore>(secrets, "group.test");
    vault = std::make_shared<DeviceAccountVault>(store);
    managers = std::make_shared<platform::HostTunnelManagers>(platform::HostTunnelManagers::Options{
        .socket = rig.socket(), .secretsRoot = secrets->root(), .secretsGroup = "group.test"});
    auto puller = std::make_shared<journal::DirectJournalClient>(journal::DirectJournalClient::Options{managers, store});

    VPNController::Dependencies d;
    d.api = std::make_shared<AccountAPI>("https://portal.test", "https://portal.test/subscriptions");
    d.vault = vault;
    d.store = store;
    d.managers = managers;
    d.makeSelection = [] { return AutomaticSelection::make(7, nullptr); };
    d.submit = [](std::shared_ptr<platform::ActivationRequest>) {};
    auto manual = std::make_shared<tasks::ManualClock>();
    d.clocks = {[] { return std::chrono::system_clock::now(); }, manual, manual, manual};
    d.journal = [this](std::string event, journal::Fields fields) { events.push_back({std::move(event), std::move(fields)}); };
    d.journalSync = [this, puller] {
      ++pulls;
      if (duringPull) VPNController::onMain(duringPull);
      return puller->sync();
    };
    controller = VPNController::make(std::move(d));
  }
  ~Device() { controller.reset(); }

  // A configuration as an earlier start of this application (or another one) wrote it.
  platform::TunnelProviderManager configure(const Bytes& key, const std::string& provider = kProvider) {
    platform::TunnelProviderManager m;
    m.providerBundleIdentifier = provider;
    m.serverAddress = "203.0.113.10:443";
    m.providerConfiguration = DirectTunnelProfile::settings(key);
    m.localizedDescription = "Neravel VPN";
    m.enabled = true;
    managers->save(m);
    return m;
  }

  // Starts the configuration's tunnel with the launch request sealed as a tunnel start seals it.
  void start(const platform::TunnelProviderManager& m, const std::string& launch) {
    SavedProfile profile(app::testing::bytes(launch));
    auto options = DirectTunnelProfile::seal(profile, journal::DirectJournal::ownerToken(*store),
                                             DirectTunnelProfile::deviceKey(*store), std::nullopt, std::nullopt);
    options[TunnelStatus::accountStart] = true;
    m.connection->startTunnel(options);
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& m : managers->loadAll()) out.push_back(*m.identifier);
    return out;
  }

  platform::TunnelProviderManager loaded(const std::string& id) {
    for (auto& m : managers->loadAll())
      if (m.identifier == id) return m;
    throw std::runtime_error("no configuration " + id);
  }

  bool waitStatus(const std::string& id, VPNStatus status, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
      if (loaded(id).connection->status() == status) return true;
    return false;
  }

  // Until the engine reports online to a status request: the host shows a tunnel connected once
  // its start is complete, before the engine is up.
  bool waitOnline(const std::string& id, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      std::promise<std::optional<Bytes>> reply;
      try {
        loaded(id).connection->sendProviderMessage(app::testing::bytes("status-v1"),
                                                   [&](std::optional<Bytes> r) { reply.set_value(std::move(r)); });
      } catch (const platform::ProviderError&) {
        continue;
      }
      auto r = reply.get_future().get();
      if (!r) continue;
      auto j = Json::parse(std::string(r->begin(), r->end()), nullptr, false);
      if (j.is_object() && j.value("phase", "") == "online") return true;
    }
    return false;
  }

  // Runs the operation to its end; what it raised, or "done".
  std::string run(tasks::Async<void> op) {
    auto task = tasks::spawn(std::move(op));
    try {
      tasks::testing::finish(task, 90s);
      return "done";
    } catch (...) {
      return outcome(std::current_exception());
    }
  }

  // The tunnel host's lines of this event and phase in the application's journal.
  static int hostLines(const std::string& event, const std::string& phase) {
    int n = 0;
    for (const auto& line : journal::DiagnosticJournal::recent()) {
      auto j = Json::parse(line);
      n += j.value("event", "") == event && j.value("phase", "") == phase;
    }
    return n;
  }

  nv::testing::TempDir tmp{"nv-manual-import"};
  std::string dir = tmp.path.string();
  std::shared_ptr<platform::FileSecretStore> secrets;
  std::shared_ptr<ProfileStore> store;
  std::shared_ptr<DeviceAccountVault> vault;
  std::shared_ptr<platform::HostTunnelManagers> managers;
  std::shared_ptr<VPNController> controller;
  std::vector<Recorded> events;
  std::atomic<int> pulls{0};
  std::function<void()> duringPull;
};

Json profileOf(const std::string& token) {
  Json client = app::testing::client();
  client["token"] = token;
  return app::testing::wrapper(client);
}

class ManualImport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

TEST_F(ManualImport, SaveAndRemoveOverTheRealHost) {
  nv::testing::host::HostRig rig;
  ASSERT_EQ(rig.error(), "");
  ASSERT_TRUE(rig.startHost()) << rig.error();
  Device device(rig);
  auto& c = *device.controller;
  auto& events = device.events;
  auto key = DirectTunnelProfile::deviceKey(*device.store);
  auto first = device.configure(key);
  auto second = device.configure(key);
  auto other = device.configure(Bytes(32, 0x42));
  auto foreign = device.configure(key, "org.example.vpn.PacketTunnel");
  ASSERT_EQ(device.ids(), (std::vector<std::string>{*first.identifier, *second.identifier, *other.identifier,
                                                    *foreign.identifier}));
  device.start(second, rig.launch("h3"));
  ASSERT_TRUE(device.waitStatus(*second.identifier, VPNStatus::connected, 60s)) << rig.host().output();
  ASSERT_TRUE(device.waitOnline(*second.identifier, 60s)) << rig.host().output();

  AccountSession fixed;
  fixed.token = "token";
  fixed.userID = 42;
  fixed.label = "user@example.com";
  fixed.subscriptionID = kSubscription;
  fixed.serverID = kServer;
  c.session = fixed;
  auto draft = c.beginImport(app::testing::doc(profileOf("3f2b8c1e-4d5a-4b6c-8d7e-000000000001")));

  // Held by the controller and shown connected: the guard refuses first and nothing is journalled.
  c.manager = device.loaded(*second.identifier);
  c.syncStatus();
  ASSERT_TRUE(tasks::testing::runUntil([&] { return c.phase() == VPNPhase::connected; }, 20s));
  events.clear();
  EXPECT_EQ(outcomeOf([&] { c.beginImport(app::testing::doc(app::testing::wrapper())); }),
            message(ProfileIssue::Case::busy));
  EXPECT_EQ(device.run(c.save(draft, draft.defaultDNS, std::nullopt, "")), message(ProfileIssue::Case::busy));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(device.pulls, 0);

  // As after a restart of the application: nothing held, the tunnel still up.
  c.manager.reset();
  c.phase = VPNPhase::disconnected;

  // A PEM the engine refuses: nothing removed, pulled or stored.
  auto bare = c.beginImport(app::testing::doc(app::testing::client()));
  events.clear();
  std::string keyAndCert = std::string(app::testing::kPEM) + std::string(net::testdata::kKeyA);
  EXPECT_EQ(device.run(c.save(bare, "", app::testing::bytes(keyAndCert), "")), message(ProfileIssue::Case::certificate));
  EXPECT_EQ(events, (std::vector<Recorded>{{"ui_import", {{"phase", "failed"}, {"stage", "certificate"}}}}));
  EXPECT_FALSE(c.busy());
  EXPECT_FALSE(device.store->load());
  EXPECT_EQ(device.ids().size(), 4u);
  EXPECT_EQ(device.pulls, 0);

  // The first of this device's configurations goes; the second is still up and stops the save.
  events.clear();
  EXPECT_EQ(device.run(c.save(draft, draft.defaultDNS, std::nullopt, "")), message(ProfileIssue::Case::busy));
  EXPECT_EQ(events, (std::vector<Recorded>{{"ui_import", {{"phase", "failed"}, {"stage", "core_check"}}}}));
  EXPECT_EQ(device.ids(), (std::vector<std::string>{*second.identifier, *other.identifier, *foreign.identifier}));
  EXPECT_EQ(device.pulls, 1);
  EXPECT_GT(Device::hostLines("vpn_service", "start"), 0) << "the host's lines came over";
  EXPECT_FALSE(c.busy());
  EXPECT_FALSE(device.store->load());
  EXPECT_FALSE(c.session()->manual);

  // After a failed connect, with the tunnel down: the lines of its stop come over before its
  // configuration goes; the other key's and the other provider's stay.
  second.connection->stopTunnel();
  ASSERT_TRUE(device.waitStatus(*second.identifier, VPNStatus::disconnected, 30s));
  c.manager = device.loaded(*second.identifier);
  c.phase = VPNPhase::failed;
  c.failure = "Система завершила VPN с ошибкой. Подробности доступны в журнале.";
  const UUID before = c.generation;
  events.clear();
  EXPECT_EQ(device.run(c.save(draft, draft.defaultDNS, std::nullopt, "")), "done");
  EXPECT_EQ(events, (std::vector<Recorded>{{"ui_profile", {{"phase", "saved"}}}}));
  EXPECT_EQ(device.ids(), (std::vector<std::string>{*other.identifier, *foreign.identifier}));
  EXPECT_EQ(device.pulls, 2);
  EXPECT_GT(Device::hostLines("vpn_service", "stop"), 0);
  EXPECT_FALSE(c.manager);
  EXPECT_FALSE(c.busy());
  EXPECT_NE(c.generation, before);
  EXPECT_EQ(c.phase(), VPNPhase::disconnected);
  EXPECT_FALSE(c.failure());
  EXPECT_TRUE(c.hasManual());
  EXPECT_FALSE(c.selectedScope);
  ASSERT_TRUE(c.profile());
  EXPECT_EQ(c.profile()->dialAddress(), "203.0.113.5:443");
  ASSERT_TRUE(device.store->load());
  EXPECT_EQ(device.store->load()->envelope(), c.profile()->envelope());
  EXPECT_TRUE(c.session()->manual);
  EXPECT_EQ(c.session()->serverID, kServer);
  EXPECT_EQ(c.session()->selectionMode(), AccountSession::SelectionMode::imported);
  EXPECT_TRUE(device.vault->readSession()->manual);
  const Bytes saved = c.profile()->envelope();

  // A sign-out while the save waits for the removal: cancelled, and nothing written.
  auto third = device.configure(key);
  auto another = c.beginImport(app::testing::doc(profileOf("3f2b8c1e-4d5a-4b6c-8d7e-000000000002")));
  device.duringPull = [&c] {
    // What a sign-out leaves behind for the waiting save.
    c.generation = UUID::random();
    c.session = std::nullopt;
  };
  events.clear();
  EXPECT_EQ(device.run(c.save(another, another.defaultDNS, std::nullopt, "")), "cancelled");
  device.duringPull = nullptr;
  EXPECT_EQ(events, (std::vector<Recorded>{{"ui_import", {{"phase", "failed"}, {"stage", "core_check"}}}}));
  EXPECT_EQ(device.store->load()->envelope(), saved);
  EXPECT_EQ(device.ids(), (std::vector<std::string>{*other.identifier, *foreign.identifier}));
  EXPECT_FALSE(c.busy());

  // Without a configuration of this device nothing is pulled, and a stale one held is let go.
  c.session = fixed;
  c.manager = third;
  events.clear();
  EXPECT_EQ(device.run(c.save(another, another.defaultDNS, std::nullopt, "")), "done");
  EXPECT_EQ(device.pulls, 3);
  EXPECT_FALSE(c.manager);
  EXPECT_EQ(events, (std::vector<Recorded>{{"ui_profile", {{"phase", "saved"}}}}));
  EXPECT_NE(device.store->load()->envelope(), saved);

  // Removal on a session that is not manual: this device's configurations go all the same.
  auto fourth = device.configure(key);
  AccountSession automatic = *c.session();
  automatic.manual = false;
  c.session = automatic;
  events.clear();
  EXPECT_EQ(device.run(c.remove()), "Сначала импортируйте профиль.");
  EXPECT_EQ(device.ids(), (std::vector<std::string>{*other.identifier, *foreign.identifier}));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(device.store->load());
  EXPECT_FALSE(c.busy());

  // Removal on the manual session: automatic mode, disconnected, nothing stored.
  AccountSession manual = automatic;
  manual.manual = true;
  c.session = manual;
  c.phase = VPNPhase::failed;
  const UUID beforeRemoval = c.generation;
  EXPECT_EQ(device.run(c.remove()), "done");
  EXPECT_EQ(events, (std::vector<Recorded>{{"ui_profile", {{"phase", "removed"}}}}));
  EXPECT_FALSE(c.session()->manual);
  EXPECT_FALSE(c.session()->serverID);
  EXPECT_EQ(c.session()->selectionMode(), AccountSession::SelectionMode::automatic);
  EXPECT_FALSE(device.vault->readSession()->serverID);
  EXPECT_FALSE(device.store->load());
  EXPECT_FALSE(c.hasManual());
  EXPECT_FALSE(c.profile());
  EXPECT_EQ(c.phase(), VPNPhase::disconnected);
  EXPECT_NE(c.generation, beforeRemoval);
  EXPECT_EQ(device.ids(), (std::vector<std::string>{*other.identifier, *foreign.identifier}));
  EXPECT_EQ(device.pulls, 4) << "the fourth configuration's lines were pulled before it went";
}

}  // namespace
}  // namespace nv::app
