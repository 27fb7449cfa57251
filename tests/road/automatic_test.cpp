// Automatic preparation on a scripted race with injected clocks, against the fake portal and the
// file secret store: what it waits for, what it races, what it adopts and what it records.
#include <gtest/gtest.h>

#include "tests/road/portal_testing.hpp"
#include "tests/road/race_testing.hpp"

namespace nv::road {
namespace {

using app::AccountIssue;
using app::ProfileIssue;
using app::SiteAccount;
using app::UUID;
using app::tasks::spawn;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;
using testing::held;
using testing::portalError;

// A task that only waits, as a running warm-up would.
app::tasks::Async<void> idle(std::shared_ptr<app::tasks::ManualClock> clock) {
  auto sleeping = app::tasks::sleepFor(clock, std::chrono::hours(1));
  co_await sleeping;
}

// Each test starts signed in with a balance of 500 and three servers on offer, but with no
// catalogue applied to the controller: a test applies one itself or lets a refresh fetch it. The
// scripted race notes each candidate list in race->handed.
class AutomaticRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    road.makeSelection = scriptedSelections(race, road.clock);
    c = road.make();
    road.signIn(*c);
    c->account = SiteAccount{kUser, "user@example.com", 500};
    servers.offer(3);
    // What the dashboard would show: each change of the text.
    QObject::connect(c.get(), &VPNController::selectionProgressChanged, c.get(), [this] {
      // An empty record counts as no text, so the list starts with a real text, and a signal that
      // repeats the last value adds nothing. Clearing the text at the end is a change and is
      // recorded as nullopt.
      std::optional<std::string> last = progress.empty() ? std::nullopt : progress.back();
      if (c->selectionProgress() != last) progress.push_back(c->selectionProgress());
    });
  }
  void storeProfiles(std::initializer_list<int> ns) {
    for (int n : ns) road.vault->savePaid(servers.profile(n), servers.scope(n));
  }
  size_t profileRequests() {
    size_t n = 0;
    // Counts over the whole portal log since the fixture was built, so a test with two runs sees
    // the sum of both.
    for (const auto& r : road.portal.requests())
      if (r.path.find("/profile") != std::string::npos) ++n;
    return n;
  }
  app::tasks::Task<void> prepare() { return spawn(c->prepareAutomatic()); }

  std::shared_ptr<ScriptedRace> race = std::make_shared<ScriptedRace>();
  PortalRoad road;
  std::shared_ptr<VPNController> c;
  Catalogue servers{road};
  std::vector<std::optional<std::string>> progress;
};

TEST_F(AutomaticRoad, RacesTheStoredProfilesAndAdoptsTheWinner) {
  servers.apply(*c, 4);
  storeProfiles({1, 3});
  race->passing = std::set<UUID>{Catalogue::id(3)};
  race->beforeRace = std::chrono::milliseconds(1005);
  race->perProbe = std::chrono::milliseconds(30);
  // Taken after the setup, so that the later equality shows the preparation asked the portal for
  // nothing, not even for server 2, which has no stored profile.
  size_t asked = road.portal.requests().size();
  ASSERT_EQ(outcome(prepare()), "");
  EXPECT_EQ(road.portal.requests().size(), asked);
  EXPECT_EQ(progress, (std::vector<std::optional<std::string>>{"Получаем настройки VPN…", "Выбираем сервер…", std::nullopt}));
  ASSERT_EQ(race->handed.size(), 1u);
  EXPECT_EQ(race->handed[0], (std::vector<UUID>{Catalogue::id(1), Catalogue::id(3)}));
  EXPECT_EQ(c->resolvedServerID(), Catalogue::id(3));
  EXPECT_EQ(c->selectedScope, servers.scope(3));
  ASSERT_TRUE(c->profile());
  EXPECT_EQ(c->profile()->envelope(), servers.profile(3).envelope());
  EXPECT_TRUE(c->selection);
  EXPECT_FALSE(c->preparationUpdates);
  // The two times are kept apart: the 1005 ms before the race go to wait_ms and the probe time to
  // ms, which is 30 and not 60 although two candidates were raced.
  EXPECT_EQ(road.events("ui_command"), (std::vector<journal::Fields>{{{"kind", "connect"},
                                                                       {"phase", "selected"},
                                                                       {"ms", "30"},
                                                                       {"wait_ms", "1005"},
                                                                       {"candidates", "2"}}}));
}

TEST_F(AutomaticRoad, WhatIsLeftOutOfTheRace) {
  // Two entries with one id are both left out; a refused key is not raced, another key is.
  servers.apply(*c, 4);
  // The list becomes 1, 2, 3, 1. Server 1 drops out as a duplicate and server 2 because its
  // refused key is the one in its stored profile; the 32 bytes for server 3 differ from its key,
  // so 3 is raced alone.
  auto list = c->servers();
  list.push_back(servers.paid(1));
  c->servers = list;
  storeProfiles({1, 2, 3});
  auto s = *c->session();
  auto refused = servers.profile(2);
  s.rejectedKeys = std::map<UUID, std::vector<uint8_t>>{
      {Catalogue::id(2), std::vector<uint8_t>(refused.keyFingerprint().begin(), refused.keyFingerprint().end())},
      {Catalogue::id(3), std::vector<uint8_t>(32, 7)}};
  c->session = s;
  ASSERT_EQ(outcome(prepare()), "");
  ASSERT_EQ(race->handed.size(), 1u);
  EXPECT_EQ(race->handed[0], (std::vector<UUID>{Catalogue::id(3)}));

  // Every eligible server without a profile and refused: no download.
  road.vault->clearPaid();
  // With no stored profile there is no key to compare, so an entry for the server is enough to
  // rule out a download. All three are ruled out and the run ends with noAutomaticServer.
  s.rejectedKeys = std::map<UUID, std::vector<uint8_t>>{{Catalogue::id(1), {1}}, {Catalogue::id(2), {2}}, {Catalogue::id(3), {3}}};
  c->session = s;
  EXPECT_EQ(outcome(prepare()), accountText(AccountIssue::Case::noAutomaticServer));
  EXPECT_EQ(AccountIssue(AccountIssue::Case::noAutomaticServer).what(), std::string("Нет доступных серверов для автовыбора"));
  EXPECT_EQ(profileRequests(), 0u);
  EXPECT_FALSE(c->selectionProgress());
  EXPECT_FALSE(c->preparationUpdates);

  // A stored profile that no longer validates is skipped; another keychain failure ends the run.
  s.rejectedKeys.reset();
  c->session = s;
  storeProfiles({3});
  std::string broken = R"({"profile":{"origin":"https://exit.test"}})";
  road.secrets->add({"group.test", "app.neravel.vpn.subscription.v1", servers.scope(1)}, app::Bytes(broken.begin(), broken.end()));
  race->handed.clear();
  ASSERT_EQ(outcome(prepare()), "");
  EXPECT_EQ(race->handed.at(0), (std::vector<UUID>{Catalogue::id(3)}));
  // From here the vault fails on paid profiles. This is not treated like a missing profile: the
  // run ends with the storage error and leaves no automatic choice, although the run before it
  // succeeded.
  road.vault->failing = {"paid"};
  EXPECT_EQ(outcome(prepare()), profileText(ProfileIssue::Case::storage));
  EXPECT_FALSE(c->resolvedServerID());
}

TEST_F(AutomaticRoad, WaitsForARunningAccountRefreshInsteadOfLoadingTheCatalogue) {
  storeProfiles({1, 2, 3});
  auto path = FakePortal::catalogPath(kSub);
  road.portal.queue("GET", path, {held()});
  auto refresh = spawn(c->refresh());
  // The refresh must be waiting at the portal before the preparation starts, otherwise the
  // preparation could find nothing to wait for.
  ASSERT_TRUE(runUntil([&] { return road.portal.held("GET", path) == 1; }));
  auto run = prepare();
  runFor(100ms);
  EXPECT_FALSE(run.done());
  EXPECT_TRUE(race->handed.empty());
  road.portal.releaseAll("GET", path);
  EXPECT_EQ(outcome(run), "");
  EXPECT_EQ(outcome(refresh), "");
  // A single request means the preparation took over the catalogue of the refresh and did not ask
  // for its own.
  EXPECT_EQ(road.portal.requests("GET", path).size(), 1u);
  EXPECT_EQ(race->handed.size(), 1u);
}

TEST_F(AutomaticRoad, FailedDownloadsEndTheWaitWithTheirLines) {
  servers.apply(*c, 4);
  for (int i = 1; i <= 3; ++i) road.portal.script("POST", servers.path(i), {portalError(500, "internal")});
  EXPECT_EQ(outcome(prepare()), accountText(AccountIssue::Case::automaticProfile));
  EXPECT_EQ(AccountIssue(AccountIssue::Case::automaticProfile).what(),
            std::string("Не удалось получить настройки VPN. Повторите попытку."));
  auto message = c->accountMessage().value_or("");
  for (int i = 1; i <= 3; ++i) EXPECT_NE(message.find(Catalogue::name(i) + " — "), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2);
  EXPECT_FALSE(c->automaticWarmup());
  EXPECT_FALSE(c->resolvingID);

  // The downloads the wait starts reach the race as soon as they are stored.
  road.portal.clearScripts();
  c->accountMessage = std::nullopt;
  road.portal.queue("POST", servers.path(2), {held()});
  auto run = prepare();
  // The run ends while server 2 is still held, so the race starts with profiles from servers 1 or
  // 3 and does not wait for the last download.
  ASSERT_EQ(outcome(run), "");
  EXPECT_FALSE(race->handed.empty());
  EXPECT_TRUE(c->resolvedServerID());
  road.portal.releaseAll("POST", servers.path(2));
}

TEST_F(AutomaticRoad, TheWaitEnds) {
  servers.apply(*c, 4);
  // Profiles missing while the catalogue's warm-up runs, and no account known: the balance error.
  c->account = std::nullopt;
  auto s = c->session();
  auto waiting = spawn(idle(road.clock));
  // The warm-up carries ticket 4, the one given to apply, and its task does not finish by itself.
  // Without a known account the run must end with the balance error and not wait on it.
  c->profileWarmup = VPNController::ProfileWarmup{4, waiting};
  EXPECT_EQ(outcome(prepare()), accountText(AccountIssue::Case::balance));
  EXPECT_EQ(profileRequests(), 0u);
  waiting.cancel();
  outcome(waiting);
  c->profileWarmup = std::nullopt;
  c->account = SiteAccount{kUser, "user@example.com", 500};

  // A sign-out while it waits for the downloads.
  for (int i = 1; i <= 3; ++i) road.portal.queue("POST", servers.path(i), {held()});
  auto run = prepare();
  // There were no profile requests before this point, so three of them mean that all downloads are
  // in flight when the sign-out comes.
  ASSERT_TRUE(runUntil([&] { return profileRequests() == 3; }));
  c->signOut(false);
  EXPECT_EQ(outcome(run), "cancelled");
  EXPECT_FALSE(c->preparationUpdates);
  for (int i = 1; i <= 3; ++i) road.portal.releaseAll("POST", servers.path(i));
  (void)s;
}

TEST_F(AutomaticRoad, AWinnerWhoseStoredProfileChangedIsRefused) {
  servers.apply(*c, 4);
  storeProfiles({1});
  // Runs once the candidates are handed over: the profile in the vault is replaced by one with
  // another key under the same scope, so the raced profile and the stored one differ. Nothing is
  // then adopted and no command is journalled.
  race->before = [&](const std::vector<app::AutomaticCandidate>&) {
    servers.rekey(1, 31);
    road.vault->savePaid(servers.profile(1), servers.scope(1));
  };
  EXPECT_EQ(outcome(prepare()), accountText(AccountIssue::Case::noAutomaticServer));
  EXPECT_FALSE(c->resolvedServerID());
  EXPECT_FALSE(c->profile());
  EXPECT_FALSE(c->selection);
  EXPECT_TRUE(road.events("ui_command").empty());
}

}  // namespace
}  // namespace nv::road
