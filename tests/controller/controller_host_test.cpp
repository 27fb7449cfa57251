// The controller follows a tunnel of the real tunnel host: the test starts the tunnel as the
// tunnel start does and hands the configuration to the controller; the headless driver's lines
// show what the window would.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "clients/linux/App/headless/driver.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace nv::app {
namespace {
using namespace std::chrono_literals;
using tasks::testing::runUntil;
using Json = nlohmann::json;

// Drives one controller through a connect, a user's stop, a second connect and the sudden death of
// the host, checking the outcome at each stage. Two logs collect the evidence: the controller's
// journal callback appends to one, and the driver's output, parsed as JSON, to the other. Helpers
// then filter the driver's log by published property, so assertions can look at the history of
// values as well as the controller's current state. The stages share one controller and one
// manager and must run in order, since each starts from the phase the previous one left.
struct Recorded {
  std::string event;
  journal::Fields fields;
  bool operator==(const Recorded&) const = default;
};

class ControllerWithTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
  void TearDown() override {
    // Both objects hold callbacks that capture this and append to the logs, so they are released
    // while the fixture is still whole. The rig is local to the test body and is already gone by
    // now.
    driver_.reset();
    controller_.reset();
  }

  // The published values of one property, in the order the driver wrote them.
  std::vector<Json> values(const std::string& property) const {
    std::vector<Json> out;
    // A line without "published" yields the default "" and is passed over, so other kinds of
    // driver output do not matter here.
    for (const auto& l : lines_)
      if (l.value("published", "") == property) out.push_back(l["value"]);
    return out;
  }
  bool seen(const std::string& property, const Json& value) const {
    for (const auto& v : values(property))
      if (v == value) return true;
    return false;
  }
  // The phase values from the given line on.
  std::vector<std::string> phasesSince(size_t from) const {
    // The start is an index into the log, normally its size just before an action; if nothing was
    // written since, the result is empty.
    std::vector<std::string> out;
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].value("published", "") == "phase") out.push_back(lines_[i]["value"]);
    return out;
  }

  nv::testing::TempDir tmp_{"nv-ctl-host"};
  std::string dir_ = tmp_.path.string();
  std::vector<Json> lines_;
  std::vector<Recorded> journal_;
  std::shared_ptr<VPNController> controller_;
  std::unique_ptr<headless::HeadlessDriver> driver_;
};

TEST_F(ControllerWithTheHost, FollowsTheTunnelUpDownAndTheHostsEnd) {
  nv::testing::host::HostRig rig;
  ASSERT_TRUE(rig.error().empty()) << rig.error();
  ASSERT_TRUE(rig.startHost()) << rig.error();

  // The store and the managers get the same root and group, so both work on one secrets directory.
  const std::string root = dir_ + "/secrets", group = "group.test";
  auto store = std::make_shared<ProfileStore>(std::make_shared<platform::FileSecretStore>(root), group);
  auto managers = std::make_shared<platform::HostTunnelManagers>(
      platform::HostTunnelManagers::Options{.socket = rig.socket(), .secretsRoot = root, .secretsGroup = group});
  VPNController::Dependencies d;
  d.api = std::make_shared<AccountAPI>("https://portal.test", std::nullopt);
  d.store = store;
  d.managers = managers;
  d.submit = [](std::shared_ptr<platform::ActivationRequest>) {};
  d.journal = [this](std::string event, journal::Fields fields) { journal_.push_back({std::move(event), std::move(fields)}); };
  controller_ = VPNController::make(std::move(d));
  auto& c = *controller_;
  driver_ = std::make_unique<headless::HeadlessDriver>(controller_, [this](const std::string& text) {
    lines_.push_back(Json::parse(text));
  });

  // An imported profile of exit A over HTTP/3, started as the tunnel start starts it.
  AccountSession session;
  session.token = "t";
  session.userID = 1;
  session.label = "user";
  session.manual = true;
  c.session = session;
  auto launch = rig.launch("h3");
  SavedProfile profile(Bytes(launch.begin(), launch.end()));
  c.profile = profile;
  platform::TunnelProviderManager m;
  m.providerBundleIdentifier = c.providerID();
  m.serverAddress = profile.dialAddress();
  m.providerConfiguration = DirectTunnelProfile::settings(DirectTunnelProfile::deviceKey(*store));
  m.localizedDescription = "Neravel VPN";
  m.enabled = true;
  managers->save(m);
  managers->load(m);
  // The flag is cleared on each call because the second start follows a user's disconnect.
  auto start = [&] {
    c.requestedStop = false;
    m.connection->startTunnel(c.tunnelOptions(profile));
  };
  start();
  c.manager = m;

  // Connected alone is not enough: the ping may still be absent, hence the check before it is
  // dereferenced, or be of another kind.
  ASSERT_TRUE(runUntil([&] { return c.phase() == VPNPhase::connected && c.ping() &&
                                    c.ping()->kind() == TunnelPing::Kind::measured; },
                       60s))
      << "phase " << rawValue(c.phase()) << "\n" << rig.host().output();
  auto phases = phasesSince(0);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "connecting");
  EXPECT_EQ(phases.back(), "connected");
  EXPECT_TRUE(seen("transport", "h3"));
  bool measured = false;
  // The object check comes first because looking up a string key is only valid on a JSON object.
  for (const auto& p : values("ping")) measured = measured || (p.is_object() && p["kind"] == "measured");
  EXPECT_TRUE(measured);

  // The user's stop, through the driver's command.
  size_t before = lines_.size();
  driver_->handleLine(R"({"command": "disconnect", "id": 1})");
  ASSERT_TRUE(runUntil([&] { return c.phase() == VPNPhase::disconnected; }, 30s)) << rawValue(c.phase());
  // The predicate is never true, so this runs for the whole 1.5 seconds. The phases are read
  // afterwards, so a late failure would show up as the last one.
  runUntil([] { return false; }, 1500ms);  // a heartbeat or so: nothing turns it into a failure
  auto stopped = phasesSince(before);
  ASSERT_GE(stopped.size(), 2u);
  EXPECT_EQ(stopped.front(), "disconnecting");
  EXPECT_EQ(stopped.back(), "disconnected");
  EXPECT_EQ(c.phase(), VPNPhase::disconnected);
  EXPECT_EQ(c.failure(), std::nullopt);
  EXPECT_EQ(c.transport(), std::nullopt);
  // Comparing the whole journal also proves that the first connect recorded nothing.
  EXPECT_EQ(journal_, (std::vector<Recorded>{{"ui_command", {{"kind", "disconnect"}, {"phase", "requested"}}}}));

  // Up again; then the host is killed under the running tunnel.
  start();
  ASSERT_TRUE(runUntil([&] { return c.phase() == VPNPhase::connected; }, 60s)) << rawValue(c.phase());
  rig.host().kill9();
  ASSERT_TRUE(runUntil([&] { return c.phase() == VPNPhase::failed; }, 30s)) << rawValue(c.phase());
  EXPECT_EQ(c.failure(), "Система завершила VPN с ошибкой. Подробности доступны в журнале.");
  // Only the last entry is compared, so the second start may have added others before it.
  EXPECT_EQ(journal_.back(), (Recorded{"ui_command", {{"phase", "failed"}, {"result", "device"}}}));
  EXPECT_TRUE(seen("failure", "Система завершила VPN с ошибкой. Подробности доступны в журнале."));
}

}  // namespace
}  // namespace nv::app
