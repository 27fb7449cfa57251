// The rejected-key recovery on the controller's manual clocks: a fixed server's key refused by
// the exit, the stop awaited on a fake connection whose stop takes its time, and the renewal
// from the fake portal over real TLS into the real file secret store.
#include <gtest/gtest.h>

#include "clients/linux/Platform/activation/fake_activator.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "tests/road/portal_testing.hpp"

namespace nv::road {
namespace {

using app::TunnelStatus;
using app::VPNPhase;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;
using platform::FakeTunnelConnection;
using platform::VPNStatus;
using Step = FakeTunnelConnection::Step;

const char* kPaused = "Выход приостановил подключение. Проверьте профиль и журнал.";

// What the state table of the recovery looks at.
struct Moment {
  bool busy, recovering, requestedStop;
  VPNPhase phase;
  bool operator==(const Moment&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Moment& m) {
  return o << "{busy " << m.busy << ", recovering " << m.recovering << ", requestedStop " << m.requestedStop << ", "
           << rawValue(m.phase) << "}";
}

class Recovery : public ::testing::Test {
 public:
  void SetUp() override {
    road.submit = [a = activator](std::shared_ptr<platform::ActivationRequest> r) {
      a->submit(r);
      a->finish(r, platform::ActivationResult::completed);
    };
    c = road.make();
    servers.offer(2);
    auto s = road.signIn(*c, 500);
    s.serverID = Catalogue::id(1);
    road.vault->store(s);
    c->session = s;
    servers.apply(*c);
    road.vault->savePaid(servers.profile(1), servers.scope(1));
    c->loadSelectedProfile();
    ASSERT_TRUE(c->canConnect());
    refused = *c->profile();

    // This device's configuration, up, with a stop that takes its time on the controller's clock.
    auto fakes = std::static_pointer_cast<platform::FakeTunnelManagers>(c->managers);
    platform::TunnelProviderManager m;
    m.providerBundleIdentifier = c->providerID();
    m.providerConfiguration = app::DirectTunnelProfile::settings(app::DirectTunnelProfile::deviceKey(*road.store));
    m.enabled = true;
    fakes->save(m);
    fake = std::static_pointer_cast<FakeTunnelConnection>(m.connection);
    fake->setClock([clock = road.clock] { return clock->now().time_since_epoch(); });
    fake->onStop({{0s, VPNStatus::disconnecting}, {3s, VPNStatus::disconnected}});
    auto notify = std::exchange(fake->onStatus, nullptr);
    fake->setStatus(VPNStatus::connected);
    fake->onStatus = std::move(notify);
    c->manager = m;
    c->phase = VPNPhase::connected;

    baseline = road.clock->pendingAlarms();
    QObject::connect(c.get(), &VPNController::busyChanged, [this] { moments.push_back(now()); });
    QObject::connect(c.get(), &VPNController::phaseChanged, [this] { moments.push_back(now()); });
  }
  void TearDown() override {
    c.reset();
    fake.reset();
  }

  Moment now() const { return {c->busy(), c->recoveryInProgress, c->requestedStop, c->phase()}; }
  app::Bytes fingerprint(const app::SavedProfile& p) const {
    return app::Bytes(p.keyFingerprint().begin(), p.keyFingerprint().end());
  }
  std::optional<app::Bytes> recorded() const {
    if (!c->session() || !c->session()->rejectedKeys) return std::nullopt;
    auto it = c->session()->rejectedKeys->find(Catalogue::id(1));
    if (it == c->session()->rejectedKeys->end()) return std::nullopt;
    return it->second;
  }

  // The exit refuses the key; the report starts the recovery.
  void reject() {
    TunnelStatus report;
    report.phase = "blocked";
    report.keyRejected = true;
    c->applyProviderStatus(report);
  }

  // Moves the clock 100 ms at a time while the recovery sleeps in its stop wait; the number of
  // sleeps, once it went on to the account or ended.
  int waitForTheStop(int limit = 60) {
    const size_t before = road.portal.requests().size();
    EXPECT_TRUE(runUntil([&] { return c->recoveryInProgress; })) << "the recovery's task began";
    auto movedOn = [&] { return !c->recoveryInProgress || road.portal.requests().size() > before; };
    int sleeps = 0;
    while (sleeps < limit) {
      EXPECT_TRUE(runUntil([&] { return movedOn() || (fake->stops() > 0 && road.clock->pendingAlarms() > baseline); }));
      if (movedOn()) break;
      road.clock->advance(100ms);
      ++sleeps;
    }
    return sleeps;
  }

  PortalRoad road;
  Catalogue servers{road};
  std::shared_ptr<platform::FakeActivator> activator = std::make_shared<platform::FakeActivator>();
  std::shared_ptr<VPNController> c;
  std::shared_ptr<FakeTunnelConnection> fake;
  app::SavedProfile refused = numberedProfile(1);
  std::vector<Moment> moments;
  size_t baseline = 0;  // the heartbeat's alarm
};

TEST_F(Recovery, ARefusedKeyIsRenewedAndTheTunnelStartsOnTheNewOne) {
  servers.rekey(1, 11);
  reject();
  EXPECT_EQ(now(), (Moment{false, false, false, VPNPhase::blocked})) << "rejection reported";
  EXPECT_EQ(c->failure(), kPaused);
  EXPECT_TRUE(c->recoveryUsed);
  runFor(1ms);
  // The phase follows the system's status from here on.
  EXPECT_EQ(now(), (Moment{true, true, true, c->phase()})) << "recovery started";
  EXPECT_EQ(c->profile(), std::nullopt);
  EXPECT_EQ(recorded(), fingerprint(refused));
  EXPECT_EQ(road.vault->paid(servers.scope(1)), std::nullopt) << "the refused profile is discarded";

  int sleeps = waitForTheStop();
  EXPECT_GE(sleeps, 29);
  EXPECT_LE(sleeps, 31);
  ASSERT_TRUE(runUntil([&] { return !c->recoveryInProgress; }, 30s));
  EXPECT_EQ(now(), (Moment{false, false, false, VPNPhase::connecting})) << "finished";
  EXPECT_EQ(c->failure(), std::nullopt);

  // The renewal: the busy flag fell with the recovery still on and the stop still ours; the
  // restart cleared the stop and connects.
  Moment renewed{false, true, true, VPNPhase::disconnecting};
  EXPECT_NE(std::find(moments.begin(), moments.end(), renewed), moments.end()) << ::testing::PrintToString(moments);
  Moment restarted{false, true, false, VPNPhase::connecting};
  EXPECT_NE(std::find(moments.begin(), moments.end(), restarted), moments.end()) << ::testing::PrintToString(moments);

  // A new key removes the record; the tunnel starts with it.
  EXPECT_EQ(recorded(), std::nullopt);
  auto renewedProfile = road.vault->paid(servers.scope(1));
  ASSERT_TRUE(renewedProfile);
  EXPECT_EQ(fingerprint(*renewedProfile), fingerprint(servers.profile(1)));
  EXPECT_NE(fingerprint(*renewedProfile), fingerprint(refused));
  ASSERT_EQ(fake->starts().size(), 1u);
  auto opened = app::DirectTunnelProfile::open(
      app::DirectTunnelProfile::settings(app::DirectTunnelProfile::deviceKey(*road.store)), fake->starts()[0]);
  EXPECT_EQ(opened.profile.envelope(), renewedProfile->envelope());

  // A key refused again in the same attempt gets no second recovery.
  reject();
  runFor(20ms);
  EXPECT_FALSE(c->recoveryInProgress);
  EXPECT_EQ(c->phase(), VPNPhase::blocked);
  EXPECT_EQ(fake->stops(), 1);
}

TEST_F(Recovery, HowItFails) {
  struct Row {
    const char* name;
    std::function<void(Recovery&)> setUp;
    std::string failure;
    int sleeps;  // at least
    bool fingerprintKept;
  } rows[] = {
      {"the tunnel never stops",
       [](Recovery& t) { t.fake->onStop({{0s, VPNStatus::disconnecting}}); },
       "Сначала отключите VPN и дождитесь завершения операции.", 50, true},
      {"a balance of zero", [](Recovery& t) { t.road.portal.setBalance(kUser, 0); },
       "Для подключения нужен положительный баланс.", 30, true},
      {"the same key again", [](Recovery&) {},
       app::AccountIssue::http(410, "issuer_revoked", std::nullopt).errorDescription(), 30, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    moments.clear();
    SetUp();
    r.setUp(*this);
    reject();
    int sleeps = waitForTheStop(80);
    EXPECT_GE(sleeps, r.sleeps);
    EXPECT_LE(sleeps, 50);
    ASSERT_TRUE(runUntil([&] { return !c->recoveryInProgress; }, 30s));
    EXPECT_EQ(now(), (Moment{false, false, true, VPNPhase::failed}));
    EXPECT_EQ(c->failure(), r.failure);
    if (r.fingerprintKept) {
      EXPECT_EQ(recorded(), fingerprint(refused));
    }
    runFor(20ms);
    EXPECT_TRUE(fake->starts().empty()) << "the tunnel stays stopped";
    EXPECT_EQ(fake->stops(), 1);
  }
}

TEST_F(Recovery, ASignOutDuringTheWaitEndsItSilently) {
  reject();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(runUntil([&] { return fake->stops() > 0 && road.clock->pendingAlarms() > baseline; }));
    road.clock->advance(100ms);
  }
  // The sleep that ends next finds the account changed.
  c->signOut(false);
  ASSERT_TRUE(runUntil([&] { return !c->recoveryInProgress; }));
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->failure(), std::nullopt);
  EXPECT_NE(c->phase(), VPNPhase::failed);
  EXPECT_TRUE(road.portal.requests().empty()) << "no renewal";
}

TEST_F(Recovery, RecordingTheRefusedKeyTwice) {
  auto generation = c->replies.generation;
  road.vault->reset();
  c->discardRejected(servers.scope(1), Catalogue::id(1), refused);
  EXPECT_NE(c->replies.generation, generation) << "replies in flight would bring the profile back";
  EXPECT_EQ(road.vault->calls("store"), 1);
  EXPECT_EQ(road.vault->readSession()->rejectedKeys->at(Catalogue::id(1)), fingerprint(refused));
  EXPECT_EQ(recorded(), fingerprint(refused));
  EXPECT_EQ(c->profile(), std::nullopt);
  EXPECT_EQ(c->selectedScope, std::nullopt);

  // Again, as the renewal does: only the stored profile goes once more.
  generation = c->replies.generation;
  road.vault->reset();
  c->discardRejected(servers.scope(1), Catalogue::id(1), refused);
  EXPECT_EQ(c->replies.generation, generation);
  EXPECT_EQ(road.vault->calls("store"), 0);
  EXPECT_EQ(road.vault->calls("discardPaid"), 1);

  // Another scope than the target's: refused.
  EXPECT_THROW(c->discardRejected(servers.scope(2), Catalogue::id(2), refused), app::AccountIssue);
}

}  // namespace
}  // namespace nv::road
