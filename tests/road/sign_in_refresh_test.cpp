// Sign-in by code and the account refresh against the fake portal with the file secret store:
// labels, refusals, a zero balance, the first catalogue; one refresh body for many callers, the
// device's configuration, and the hourly due-refresh check on an injected wall clock.
#include <gtest/gtest.h>

#include "tests/road/portal_testing.hpp"

namespace nv::road {
namespace {

using app::AccountIssue;
using app::ProfileIssue;
using app::SiteAccount;
using app::UUID;
using app::VPNPhase;
using app::tasks::spawn;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;
using platform::VPNStatus;
using testing::held;
using testing::json;
using testing::portalError;

class SignInRoad : public ::testing::Test {
 protected:
  // Asks for a code and signs in with the one the portal sent.
  std::string signIn(const std::string& identity, bool telegram) {
    auto challenge = spawn(c->requestCode(identity, telegram));
    auto asked = outcome(challenge);
    if (!asked.empty()) return "requestCode: " + asked;
    auto code = road.portal.lastCode(identity);
    if (!code) return "no code";
    return outcome(spawn(c->signIn(challenge.value().await_resume(), *code)));
  }

  PortalRoad road;
  std::shared_ptr<VPNController> c = road.make();
  Catalogue servers{road};
};

TEST_F(SignInRoad, LabelsAndTheFirstCatalogue) {
  servers.offer(2);
  road.portal.addUser({7, std::nullopt, 4242, 300, kSub});
  ASSERT_EQ(signIn("4242", true), "");
  ASSERT_TRUE(c->session());
  EXPECT_EQ(c->session()->label, "Telegram 4242");
  EXPECT_EQ(c->session()->userID, 7);
  EXPECT_EQ(c->session()->audience, road.api->audience());
  EXPECT_EQ(c->session()->selectionMode(), app::AccountSession::SelectionMode::automatic);
  EXPECT_EQ(c->account(), (SiteAccount{7, std::nullopt, 300}));
  EXPECT_EQ(c->servers(), servers.servers());
  EXPECT_TRUE(c->loadedSession);
  EXPECT_EQ(c->nextAccountRefresh, road.wall + std::chrono::seconds(3600));
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(road.vault->readSession()->token, c->session()->token);
  // The background warm-up of the first catalogue fetches both profiles.
  ASSERT_TRUE(c->profileWarmup());
  auto warmup = c->profileWarmup()->task;
  EXPECT_EQ(outcome(warmup), "");
  EXPECT_TRUE(road.vault->paid(c->session()->scope(Catalogue::id(1), kSubscription)));

  // Signed in already: refused without asking the portal.
  size_t asked = road.portal.requests().size();
  EXPECT_EQ(outcome(spawn(c->signIn({"4242", true, false}, "12345678"))), profileText(ProfileIssue::Case::busy));
  EXPECT_EQ(road.portal.requests().size(), asked);

  c->signOut(false);
  road.portal.addUser({8, "anna@example.ru", std::nullopt, 300, kSub});
  ASSERT_EQ(signIn("anna@example.ru", false), "");
  EXPECT_EQ(c->session()->label, "anna@example.ru");
}

TEST_F(SignInRoad, RefusalsAndZeroBalances) {
  road.portal.addUser({kUser, "user@example.com", std::nullopt, 0, kSub});
  servers.offer(1);
  // Busy: refused without asking the portal.
  c->busy = true;
  size_t asked = road.portal.requests().size();
  EXPECT_EQ(outcome(spawn(c->signIn({"user@example.com", false, false}, "12345678"))), profileText(ProfileIssue::Case::busy));
  EXPECT_EQ(road.portal.requests().size(), asked);
  c->busy = false;

  // A code that is not eight ASCII digits: the account client's own error.
  auto challenge = spawn(c->requestCode("user@example.com", false));
  ASSERT_EQ(outcome(challenge), "");
  for (const char* code : {"1234567", "123456789", "1234567a", "١٢٣٤٥٦٧٨"}) {
    EXPECT_EQ(outcome(spawn(c->signIn(challenge.value().await_resume(), code))), accountText(AccountIssue::Case::code))
        << code;
    EXPECT_FALSE(c->busy());
    EXPECT_FALSE(c->session());
  }

  // A zero balance: signed in, nothing to connect with.
  road.vault->savePaid(servers.profile(1), "42/" + kSub + "/" + Catalogue::id(1).lower());
  ASSERT_EQ(signIn("user@example.com", false), "");
  ASSERT_TRUE(c->session());
  EXPECT_EQ(c->accountMessage(), "Для подключения нужен положительный баланс.");
  EXPECT_TRUE(c->servers().empty());
  EXPECT_FALSE(c->profile());
  auto stored = road.vault->readSession();
  EXPECT_EQ(stored->cachedAccount, (SiteAccount{kUser, "user@example.com", 0}));
  EXPECT_FALSE(stored->cachedServers);
  EXPECT_FALSE(road.vault->paid("42/" + kSub + "/" + Catalogue::id(1).lower()));
  EXPECT_TRUE(road.portal.requests("GET", FakePortal::catalogPath(kSub)).empty());
}

TEST_F(SignInRoad, ACatalogueFailureAfterSignInIsShown) {
  road.portal.addUser({kUser, "user@example.com", std::nullopt, 300, kSub});
  // No catalogue for the subscription.
  ASSERT_EQ(signIn("user@example.com", false), "");
  EXPECT_TRUE(c->session());
  EXPECT_EQ(c->accountMessage(), "Не удалось обновить подписку.");
  EXPECT_FALSE(c->busy());
}

class RefreshRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    road.managers = fakes;
    c = road.make();
    session = road.signIn(*c);
    servers.offer(2);
  }
  size_t balances() { return road.portal.requests("GET", "/auth/me").size(); }

  PortalRoad road;
  std::shared_ptr<platform::FakeTunnelManagers> fakes = std::make_shared<platform::FakeTunnelManagers>();
  std::shared_ptr<VPNController> c;
  app::AccountSession session;
  Catalogue servers{road};
};

TEST_F(RefreshRoad, CallersJoinOneRefreshAndItsWarmup) {
  road.portal.queue("POST", servers.path(2), {held()});
  auto first = spawn(c->refresh());
  auto second = spawn(c->refresh());
  ASSERT_TRUE(runUntil([&] { return road.portal.held("POST", servers.path(2)) == 1; }));
  runFor(100ms);
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  road.portal.releaseAll("POST", servers.path(2));
  EXPECT_EQ(outcome(first), "");
  EXPECT_EQ(outcome(second), "");
  EXPECT_EQ(balances(), 1u);
  EXPECT_EQ(road.portal.requests("GET", FakePortal::catalogPath(kSub)).size(), 1u);
  EXPECT_TRUE(road.vault->paid(servers.scope(2)));
  EXPECT_FALSE(c->refreshTask());
  EXPECT_FALSE(c->profileWarmup());
  EXPECT_EQ(c->nextAccountRefresh, road.wall + std::chrono::seconds(3600));

  // Busy: it returns at once without reading the vault.
  c->busy = true;
  c->loadedSession = false;
  road.vault->reset();
  EXPECT_EQ(outcome(spawn(c->refresh())), "");
  EXPECT_EQ(road.vault->calls("readSession"), 0);
}

TEST_F(RefreshRoad, TheDevicesConfiguration) {
  // Not loadable: no status sync, but balance and catalogue.
  auto& tunnel = holdDeviceTunnel(*c, VPNStatus::connected);
  auto held = c->manager;
  fakes->failing = true;
  EXPECT_EQ(outcome(spawn(c->refresh())), "");
  EXPECT_EQ(c->manager->identifier, held->identifier);
  EXPECT_FALSE(c->lastSystemStatus);
  EXPECT_EQ(balances(), 1u);
  EXPECT_EQ(c->servers().size(), 2u);

  // Loadable: this device's configuration is found and synced; another key's is passed over.
  fakes->failing = false;
  platform::TunnelProviderManager other;
  other.providerBundleIdentifier = c->providerID();
  other.providerConfiguration = app::DirectTunnelProfile::settings(app::Bytes(32, 1));
  fakes->managers.insert(fakes->managers.begin(), other);
  c->manager.reset();
  EXPECT_EQ(outcome(spawn(c->refresh())), "");
  ASSERT_TRUE(c->manager);
  EXPECT_EQ(c->manager->identifier, held->identifier);
  EXPECT_EQ(c->lastSystemStatus, VPNStatus::connected);

  // Signed out: the running tunnel is stopped.
  c->signOut(false);
  runUntil([&] { return tunnel.stops() == 1; });
  tunnel.setStatus(VPNStatus::connected);
  c->requestedStop = false;
  EXPECT_EQ(outcome(spawn(c->refresh())), "");
  EXPECT_TRUE(runUntil([&] { return tunnel.stops() == 2; }));
  EXPECT_TRUE(c->requestedStop);
  EXPECT_TRUE(c->nextAccountRefresh);
}

TEST_F(RefreshRoad, ErrorsOfAnotherSessionAreNotShown) {
  road.portal.queue("GET", "/auth/me", {held(portalError(500, "internal"))});
  auto refresh = spawn(c->refresh());
  ASSERT_TRUE(runUntil([&] { return road.portal.held("GET", "/auth/me") == 1; }));
  // Another sign-in meanwhile: the old body's error is not this session's.
  c->signOut(false);
  road.signIn(*c);
  c->accountMessage = std::nullopt;
  road.portal.releaseAll("GET", "/auth/me");
  EXPECT_EQ(outcome(refresh), "");
  EXPECT_EQ(c->accountMessage(), std::nullopt);

  // The same session's error is shown.
  road.portal.queue("GET", "/auth/me", {portalError(500, "internal")});
  EXPECT_EQ(outcome(spawn(c->refresh())), "");
  EXPECT_EQ(c->accountMessage(), AccountIssue::http(500, "internal", std::nullopt).errorDescription());
}

TEST_F(RefreshRoad, TheHourlyCheck) {
  // Right after start-up the heartbeat refreshes nothing until the first refresh set the time.
  c->sceneActive = true;
  c->tick();
  EXPECT_FALSE(c->refreshTask());
  EXPECT_EQ(outcome(spawn(c->refresh())), "");
  ASSERT_TRUE(c->nextAccountRefresh);
  EXPECT_FALSE(c->profileWarmup());

  struct Row {
    const char* name;
    bool session, active, busy;
    VPNPhase phase;
    std::chrono::seconds after;  // of the due time, when the heartbeat looks
    bool starts;
  } rows[] = {
      {"due, window active", true, true, false, VPNPhase::disconnected, 0s, true},
      {"not due yet", true, true, false, VPNPhase::disconnected, -1s, false},
      {"window inactive, disconnected", true, false, false, VPNPhase::disconnected, 10s, false},
      {"window inactive, failed", true, false, false, VPNPhase::failed, 10s, false},
      {"window inactive, blocked", true, false, false, VPNPhase::blocked, 10s, true},
      {"window inactive, connected", true, false, false, VPNPhase::connected, 10s, true},
      {"busy", true, true, true, VPNPhase::disconnected, 10s, false},
      {"signed out", false, true, false, VPNPhase::disconnected, 10s, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.session) {
      c->session = session;
    } else {
      c->session = std::nullopt;
    }
    c->sceneActive = r.active;
    c->busy = r.busy;
    c->phase = r.phase;
    auto due = road.wall + std::chrono::seconds(3600);
    c->nextAccountRefresh = due;
    road.wall = due + r.after;
    size_t before = balances();
    c->checkDueRefresh();
    EXPECT_EQ(!c->nextAccountRefresh, r.starts);
    c->busy = false;
    if (r.starts) {
      // The body and its background warm-up both end before the next row looks.
      ASSERT_TRUE(runUntil([&] { return c->nextAccountRefresh.has_value() && !c->refreshTask() && !c->profileWarmup(); }));
      EXPECT_EQ(balances(), before + 1);
    }
  }
}

}  // namespace
}  // namespace nv::road
