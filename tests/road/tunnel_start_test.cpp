// The tunnel start: against neravel-tunnel in its namespace rig (the configuration the host keeps,
// the options it opens, a configuration of another device key, a running tunnel, a refused start,
// a profile replaced while the configuration is saved, the host's approval and a sign-out while it
// is awaited), and against a scripted activator for a denied activation.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/Platform/activation/fake_activator.hpp"
#include "clients/linux/Platform/activation/host_activator.hpp"
#include "clients/linux/Platform/opener/url_opener.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"
#include "tests/road/road_testing.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace nv::road {
namespace {

using app::AccountIssue;
using app::DirectTunnelProfile;
using app::ProfileIssue;
using app::SavedProfile;
using app::TunnelStatus;
using app::VPNPhase;
using app::tasks::spawn;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;
using platform::VPNStatus;
namespace host = nv::testing::host;

constexpr uid_t kOtherUser = 61011;
const app::UUID kSubscription = *app::UUID::parse("5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const app::UUID kServer = *app::UUID::parse(host::kServerA);

app::Bytes bytes(const std::string& s) { return app::Bytes(s.begin(), s.end()); }

// Signed in on a fixed server whose stored paid profile is loaded.
void loadFixed(VPNController& c, app::AccountVault& vault, const SavedProfile& p) {
  app::AccountSession s;
  s.token = "token";
  s.userID = 42;
  s.label = "user@example.com";
  s.subscriptionID = kSubscription;
  s.serverID = kServer;
  vault.store(s);
  vault.savePaid(p, s.scope(kServer, kSubscription));
  c.session = s;
  c.servers = std::vector<app::PaidServer>{{kServer, "Server A", app::kNeravelConnect, std::nullopt, std::nullopt}};
  c.loadSelectedProfile();
}

// The settings opener of the process: every link and the settings application open.
std::shared_ptr<platform::FakeURLOpener> fakeOpener() {
  auto opener = std::make_shared<platform::FakeURLOpener>();
  auto choice = app::MacVPNSettings::current();
  opener->opens = choice.panes;
  opener->applications[choice.application] = "/usr/share/applications/settings.desktop";
  app::MacVPNSettings::useOpener(opener);
  return opener;
}

// How often the settings were shown: each showing ends with one link or the application opened.
size_t shown(const platform::FakeURLOpener& opener) {
  size_t n = 0;
  for (const auto& call : opener.calls())
    if (call.rfind("open ", 0) == 0 || call.rfind("launch ", 0) == 0) ++n;
  return n;
}

// Follows the tunnel with a status sync every 100 ms until the phase shows.
bool follow(VPNController& c, VPNPhase phase, std::chrono::milliseconds limit = 40s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    c.syncStatus();
    if (c.phase() == phase) return true;
    runFor(100ms);
  }
  return false;
}

class StartOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    rig = std::make_unique<host::HostRig>();
    ASSERT_EQ(rig->error(), "");
    ASSERT_TRUE(rig->startHost()) << rig->error();
    opener = fakeOpener();
  }

  // A controller of this test's user on the rig's host: configurations and activation through
  // its socket, the host taken as installed.
  std::shared_ptr<VPNController> make(Road& road) {
    platform::HostTunnelManagers::Options o;
    o.socket = rig->socket();
    o.secretsRoot = road.secrets->root();
    o.secretsGroup = "group.test";
    recording = std::make_shared<RecordingManagers>(std::make_shared<platform::HostTunnelManagers>(o));
    road.managers = recording;
    platform::HostActivator::Options a;
    a.socket = rig->socket();
    a.offered = {"app.neravel.vpn.PacketTunnel", NV_HOST_VERSION, NV_HOST_BUILD};
    a.installed = {NV_TUNNEL_HOST};
    a.poll = 100ms;
    auto activator = std::make_shared<platform::HostActivator>(a);
    road.submit = [activator](std::shared_ptr<platform::ActivationRequest> r) { activator->submit(std::move(r)); };
    return road.make();
  }

  // The configurations of this user that carry key, and the others.
  std::pair<std::vector<platform::TunnelProviderManager>, std::vector<platform::TunnelProviderManager>> split(
      const app::Bytes& key) {
    std::pair<std::vector<platform::TunnelProviderManager>, std::vector<platform::TunnelProviderManager>> out;
    for (auto& m : recording->inner().loadAll())
      (DirectTunnelProfile::belongsToUser(m.providerConfiguration, key) ? out.first : out.second).push_back(m);
    return out;
  }

  void stopAll(VPNController& c) {
    if (c.manager && c.manager->connection) c.manager->connection->stopTunnel();
    ASSERT_TRUE(follow(c, VPNPhase::disconnected));
  }

  std::unique_ptr<host::HostRig> rig;
  std::shared_ptr<RecordingManagers> recording;
  std::shared_ptr<platform::FakeURLOpener> opener;
};

TEST_F(StartOnHost, WritesThisDevicesConfigurationAndStartsWithSealedOptions) {
  Road road;
  auto c = make(road);
  SavedProfile prof(bytes(rig->launch("h2")));
  loadFixed(*c, *road.vault, prof);
  const std::string scope = *c->selectedScope;

  // A configuration of the same provider under another device key, as another installation left it.
  platform::TunnelProviderManager other;
  other.providerBundleIdentifier = c->providerID();
  other.serverAddress = "198.51.100.7:443";
  other.providerConfiguration = DirectTunnelProfile::settings(app::Bytes(32, 0x5a));
  other.localizedDescription = "Neravel VPN";
  other.enabled = true;
  recording->inner().save(other);

  ASSERT_EQ(outcome(spawn(c->startAuthorizedTunnel())), "");
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
  EXPECT_FALSE(c->busy());
  EXPECT_FALSE(c->awaitingExtensionApproval());
  EXPECT_EQ(road.events("ui_command"), (std::vector<journal::Fields>{{{"kind", "connect"}, {"phase", "requested"}}}));
  EXPECT_EQ(shown(*opener), 0u);

  ASSERT_TRUE(c->directKey);
  auto [mine, others] = split(*c->directKey);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].identifier, c->manager->identifier);
  EXPECT_TRUE(mine[0].tunnelProvider);
  EXPECT_EQ(mine[0].providerBundleIdentifier, "app.neravel.vpn.PacketTunnel");
  EXPECT_EQ(mine[0].serverAddress, prof.dialAddress());
  EXPECT_EQ(mine[0].providerConfiguration, DirectTunnelProfile::settings(*c->directKey));
  EXPECT_EQ(mine[0].localizedDescription, "Neravel VPN");
  EXPECT_TRUE(mine[0].enabled);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].identifier, other.identifier);
  EXPECT_EQ(others[0].serverAddress, other.serverAddress);
  EXPECT_EQ(others[0].providerConfiguration, other.providerConfiguration);

  auto starts = recording->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at(TunnelStatus::accountStart), platform::ProviderValue(true));
  EXPECT_EQ(starts[0].at(TunnelStatus::paidScope), platform::ProviderValue(scope));
  EXPECT_FALSE(starts[0].contains(TunnelStatus::automatic));
  EXPECT_EQ(DirectTunnelProfile::open(mine[0].providerConfiguration, starts[0]).profile.envelope(), prof.envelope());

  // The host opened them: the tunnel comes up, and it took the start as the application's own, so
  // it installed no imported profile.
  ASSERT_TRUE(follow(*c, VPNPhase::connected)) << rig->host().output();
  EXPECT_EQ(c->transport(), "h2");
  EXPECT_FALSE(road.vault->manual());

  // Already running: a status sync only.
  int saves = recording->saves;
  ASSERT_EQ(outcome(spawn(c->startAuthorizedTunnel())), "");
  EXPECT_EQ(recording->saves, saves);
  EXPECT_EQ(recording->starts().size(), 1u);
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(road.events("ui_command").size(), 1u);
  stopAll(*c);

  // Another user's tunnel holds the host: the start is refused.
  auto path = rig->dir() + "/other-user.json";
  std::ofstream(path) << rig->launch("h2");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::others_read);
  auto client = rig->client(kOtherUser);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->ask("connect " + path).value("ok", false), true) << client->log();
  road.journal.clear();
  ASSERT_EQ(outcome(spawn(c->startAuthorizedTunnel())), profileText(ProfileIssue::Case::systemVPN));
  EXPECT_EQ(c->phase(), VPNPhase::failed);
  EXPECT_EQ(c->failure(), "Система не разрешила запустить VPN. Проверьте разрешение VPN и подпись расширения.");
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(road.events("ui_command"), (std::vector<journal::Fields>{{{"phase", "failed"}, {"result", "policy"}}}));
  client->ask("stop");
}

TEST_F(StartOnHost, AProfileReplacedWhileSavingIsNotStarted) {
  Road road;
  auto c = make(road);
  SavedProfile prof(bytes(rig->launch("h2")));
  SavedProfile replacement(bytes(rig->launch("h2", 'B')));
  loadFixed(*c, *road.vault, prof);
  std::atomic<bool> once{false};
  // While the host saves, a download replaces the loaded profile.
  recording->beforeSave = [&] {
    if (once.exchange(true)) return;
    std::promise<void> done;
    VPNController::onMain([&] {
      c->profile = replacement;
      done.set_value();
    });
    done.get_future().wait();
  };
  ASSERT_EQ(outcome(spawn(c->startAuthorizedTunnel())), accountText(AccountIssue::Case::server));
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);
  EXPECT_EQ(c->failure(), std::nullopt);
  EXPECT_FALSE(c->busy());
  EXPECT_TRUE(recording->starts().empty());
  EXPECT_TRUE(road.events("ui_command").empty());
  auto [mine, others] = split(*c->directKey);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].serverAddress, prof.dialAddress());
  EXPECT_EQ(c->manager->connection->status(), VPNStatus::disconnected);
}

TEST_F(StartOnHost, WaitsForTheHostsApproval) {
  rig->host().stop();
  Road road;
  auto c = make(road);
  SavedProfile prof(bytes(rig->launch("h2")));
  loadFixed(*c, *road.vault, prof);

  // A sign-out while the approval is awaited: nothing is written once the host answers.
  auto first = spawn(c->startAuthorizedTunnel());
  ASSERT_TRUE(runUntil([&] { return c->awaitingExtensionApproval(); }, 20s));
  EXPECT_TRUE(c->busy());
  EXPECT_TRUE(runUntil([&] { return shown(*opener) == 1u; }));
  c->generation = app::UUID::random();
  ASSERT_TRUE(rig->startHost()) << rig->error();
  EXPECT_EQ(outcome(first), "cancelled");
  EXPECT_FALSE(c->awaitingExtensionApproval());
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);
  EXPECT_EQ(c->failure(), std::nullopt);
  EXPECT_TRUE(recording->inner().loadAll().empty());
  EXPECT_EQ(recording->saves, 0);

  // Approved: the flag is up while the settings are shown, down once the start went through.
  rig->host().stop();
  auto second = spawn(c->startAuthorizedTunnel());
  ASSERT_TRUE(runUntil([&] { return c->awaitingExtensionApproval(); }, 20s));
  EXPECT_TRUE(runUntil([&] { return shown(*opener) == 2u; }));
  ASSERT_TRUE(rig->startHost()) << rig->error();
  EXPECT_EQ(outcome(second), "");
  EXPECT_FALSE(c->awaitingExtensionApproval());
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
  EXPECT_EQ(recording->starts().size(), 1u);
  EXPECT_EQ(shown(*opener), 2u);
  ASSERT_TRUE(follow(*c, VPNPhase::connected)) << rig->host().output();
  stopAll(*c);
}

// A denied activation, with and without the approval step having shown the settings first.
TEST(StartActivation, DeniedFailsWithThePolicyEventAndShowsTheSettingsOnce) {
  for (bool approvalFirst : {false, true}) {
    SCOPED_TRACE(approvalFirst ? "after approval" : "at once");
    auto opener = fakeOpener();
    auto activator = std::make_shared<platform::FakeActivator>();
    Road road;
    road.submit = [activator](std::shared_ptr<platform::ActivationRequest> r) { activator->submit(std::move(r)); };
    auto c = road.make();
    loadFixed(*c, *road.vault, numberedProfile(1));
    auto start = spawn(c->startAuthorizedTunnel());
    ASSERT_TRUE(runUntil([&] { return activator->last() != nullptr; }));
    if (approvalFirst) {
      activator->needsApproval(activator->last());
      ASSERT_TRUE(runUntil([&] { return c->awaitingExtensionApproval(); }));
    }
    activator->fail(activator->last(), {platform::activationDomain, platform::activation_code::forbidden});
    EXPECT_EQ(outcome(start), std::string("ActivationIssue: ") +
                                  app::ActivationIssue(app::ActivationIssue::Case::denied).what());
    EXPECT_EQ(c->phase(), VPNPhase::failed);
    EXPECT_EQ(c->failure(), app::ActivationIssue(app::ActivationIssue::Case::denied).what());
    EXPECT_FALSE(c->awaitingExtensionApproval());
    EXPECT_FALSE(c->busy());
    EXPECT_EQ(road.events("ui_command"), (std::vector<journal::Fields>{{{"phase", "failed"}, {"result", "policy"}}}));
    EXPECT_TRUE(runUntil([&] { return shown(*opener) >= 1u; }));
    runFor(20ms);
    EXPECT_EQ(shown(*opener), 1u);
    auto fakes = std::static_pointer_cast<platform::FakeTunnelManagers>(c->managers);
    EXPECT_EQ(fakes->saves, 0);
  }
}

}  // namespace
}  // namespace nv::road
