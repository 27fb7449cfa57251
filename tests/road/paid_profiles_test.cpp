// Paid profile downloads against the fake subscription server with documents for a test exit's
// CA, and the file secret store: one download per key shared by its callers, stored profiles
// used as they are, refused and revoked keys, incomplete documents, and what a download leaves
// when the world changes under it.
#include <gtest/gtest.h>

#include "tests/road/portal_testing.hpp"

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
using testing::json;
using testing::own;
using testing::portalError;
using testing::ProfileForm;
using Steady = std::chrono::steady_clock;

// Whether the stream gives an event (false once it has ended).
app::tasks::Async<bool> nextEvent(app::tasks::EventStream s) {
  auto next = s.next();
  bool got = co_await next;
  co_return got;
}

class PaidRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    session = road.signIn(*c);
    c->account = SiteAccount{kUser, "user@example.com", 500};
    servers.offer(3);
    servers.apply(*c);
  }

  app::tasks::Task<void> acquire(int n, bool replacing = false) {
    return spawn(c->acquirePaid(Catalogue::id(n), kSubscription, replacing));
  }
  size_t requests(int n) { return road.portal.requests("POST", servers.path(n)).size(); }
  void heldCount(int n, size_t count) {
    ASSERT_TRUE(runUntil([&] { return road.portal.held("POST", servers.path(n)) == count; }));
  }
  std::optional<app::SavedProfile> stored(int n) { return road.vault->paid(servers.scope(n)); }

  PortalRoad road;
  std::shared_ptr<VPNController> c = road.make();
  app::AccountSession session;
  Catalogue servers{road};
};

TEST_F(PaidRoad, CallersShareOneDownload) {
  // Two callers, the second one replacing: one request, both get its outcome.
  road.portal.queue("POST", servers.path(1), {held()});
  auto first = acquire(1);
  heldCount(1, 1);
  auto second = acquire(1, true);
  runFor(100ms);
  EXPECT_EQ(c->downloads.size(), 1u);
  road.portal.releaseAll("POST", servers.path(1));
  EXPECT_EQ(outcome(first), "");
  EXPECT_EQ(outcome(second), "");
  EXPECT_EQ(requests(1), 1u);
  ASSERT_TRUE(stored(1));
  EXPECT_EQ(stored(1)->envelope(), servers.profile(1).envelope());
  EXPECT_TRUE(c->downloads.empty());

  // Its error too.
  road.portal.queue("POST", servers.path(2), {held(portalError(500, "internal"))});
  auto a = acquire(2);
  heldCount(2, 1);
  auto b = acquire(2);
  road.portal.releaseAll("POST", servers.path(2));
  auto expected = outcome(a);
  EXPECT_EQ(expected.rfind("AccountIssue: ", 0), 0u) << expected;
  EXPECT_EQ(outcome(b), expected);
  EXPECT_EQ(requests(2), 1u);
  EXPECT_FALSE(stored(2));
}

TEST_F(PaidRoad, StoredProfilesAreUsedAsTheyAre) {
  // A valid stored profile and no refused key: no request and no ticket.
  road.vault->savePaid(servers.profile(1), servers.scope(1));
  auto number = c->replies.number;
  EXPECT_EQ(outcome(acquire(1)), "");
  EXPECT_EQ(requests(1), 0u);
  EXPECT_EQ(c->replies.number, number);

  // Stored bytes that no longer validate: downloaded again.
  std::string broken = R"({"profile":{"origin":"https://exit.test"}})";
  road.secrets->add({"group.test", "app.neravel.vpn.subscription.v1", servers.scope(2)},
                    app::Bytes(broken.begin(), broken.end()));
  EXPECT_THROW(road.vault->paid(servers.scope(2)), ProfileIssue);
  EXPECT_EQ(outcome(acquire(2)), "");
  EXPECT_EQ(requests(2), 1u);
  EXPECT_EQ(stored(2)->envelope(), servers.profile(2).envelope());
}

TEST_F(PaidRoad, RefusedKeys) {
  // The exit refused the stored key: the server hands out the same one again, then another.
  auto refused = servers.profile(1);
  road.vault->savePaid(refused, servers.scope(1));
  auto s = *c->session();
  s.rejectedKeys = std::map<UUID, std::vector<uint8_t>>{
      {Catalogue::id(1), std::vector<uint8_t>(refused.keyFingerprint().begin(), refused.keyFingerprint().end())}};
  road.vault->store(s);
  c->session = s;

  auto again = acquire(1);
  outcome(again);
  auto revoked = accountError(again);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->kind(), AccountIssue::Case::http);
  EXPECT_EQ(revoked->status(), 410);
  EXPECT_EQ(revoked->portalCode(), "issuer_revoked");
  EXPECT_FALSE(revoked->retryDate());
  EXPECT_EQ(requests(1), 1u);
  EXPECT_EQ(stored(1)->envelope(), refused.envelope());
  EXPECT_TRUE(c->session()->rejectedKeys->contains(Catalogue::id(1)));

  servers.rekey(1, 11);
  EXPECT_EQ(outcome(acquire(1)), "");
  EXPECT_EQ(requests(1), 2u);
  EXPECT_EQ(stored(1)->envelope(), servers.profile(1).envelope());
  EXPECT_FALSE(c->session()->rejectedKeys->contains(Catalogue::id(1)));
  EXPECT_FALSE(road.vault->readSession()->rejectedKeys->contains(Catalogue::id(1)));
}

TEST_F(PaidRoad, IncompleteAndUnreadableDocumentsAreNotStored) {
  struct Row {
    const char* name;
    testing::PortalReply reply;
  } rows[] = {
      {"bare profile", json(200, servers.document(1, ProfileForm::bare))},
      {"bundle without PEM", json(200, servers.document(1, ProfileForm::bundleWithoutPEM))},
      {"bundle without dial address", json(200, servers.document(1, ProfileForm::bundleWithoutDial))},
      {"not JSON", json(200, "{\"format\":")},
      {"oversized", json(200, servers.document(1) + std::string((1 << 20) + 1, ' '))},
      {"not UTF-8", json(200, "{\"format\":\"neravel-client-v1\",\"profile\":\"\xff\xfe\"}")},
  };
  auto before = road.vault->readSession()->encode();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    road.portal.queue("POST", servers.path(1), {r.reply});
    road.vault->reset();
    auto result = outcome(acquire(1));
    EXPECT_TRUE(result.rfind("AccountIssue: ", 0) == 0 || result.rfind("ProfileIssue: ", 0) == 0) << result;
    EXPECT_FALSE(stored(1));
    EXPECT_EQ(road.vault->writes(), 0);
    EXPECT_EQ(road.vault->readSession()->encode(), before);
  }
  for (int i = 0; i < 3; ++i) {
    road.portal.queue("POST", servers.path(1), {rows[i].reply});
    EXPECT_EQ(outcome(acquire(1)), profileText(ProfileIssue::Case::invalid)) << rows[i].name;
  }
}

TEST_F(PaidRoad, ADownloadFollowsTheWorldThatChangesUnderIt) {
  // The server leaves the catalogue while its document is on the way.
  road.portal.queue("POST", servers.path(1), {held()});
  auto gone = acquire(1);
  heldCount(1, 1);
  c->servers = std::vector<app::PaidServer>{servers.paid(2), servers.paid(3)};
  road.portal.releaseAll("POST", servers.path(1));
  EXPECT_EQ(outcome(gone), accountText(AccountIssue::Case::server));
  EXPECT_FALSE(stored(1));
  servers.apply(*c);

  // The caller is cancelled: the download still ends and stores, and the caller ends after it.
  road.portal.queue("POST", servers.path(2), {held()});
  auto cancelled = acquire(2);
  heldCount(2, 1);
  cancelled.cancel();
  runFor(100ms);
  EXPECT_FALSE(cancelled.done());
  road.portal.releaseAll("POST", servers.path(2));
  EXPECT_EQ(outcome(cancelled), "cancelled");
  EXPECT_TRUE(stored(2));

  // A new account generation mid-download: nothing written.
  road.portal.queue("POST", servers.path(3), {held()});
  auto dropped = acquire(3);
  heldCount(3, 1);
  c->beginManualSelection();
  road.vault->reset();
  road.portal.releaseAll("POST", servers.path(3));
  EXPECT_EQ(outcome(dropped), "cancelled");
  EXPECT_EQ(road.vault->writes(), 0);
  EXPECT_FALSE(stored(3));

  // A sign-out while a download and a background warm-up run: both end, nothing is stored after.
  auto s = road.signIn(*c);
  c->account = SiteAccount{kUser, "user@example.com", 500};
  servers.apply(*c);
  road.portal.queue("POST", servers.path(3), {held()});
  auto download = acquire(3);
  heldCount(3, 1);
  auto warmup = spawn(c->warmProfiles(servers.servers(), kSubscription, c->generation, 1));
  c->profileWarmup = VPNController::ProfileWarmup{1, warmup};
  runFor(100ms);
  c->signOut(false);
  EXPECT_TRUE(warmup.isCancelled());
  road.portal.releaseAll("POST", servers.path(3));
  EXPECT_EQ(outcome(download), "cancelled");
  EXPECT_EQ(outcome(warmup), "cancelled");
  EXPECT_FALSE(c->profileWarmup());
  EXPECT_FALSE(stored(3));
  (void)s;
}

TEST_F(PaidRoad, ARevokedKeyIsRenewedOnce) {
  // A fixed session on server 1 with its profile loaded; the server revoked that key.
  auto s = *c->session();
  s.serverID = Catalogue::id(1);
  road.vault->store(s);
  c->session = s;
  road.vault->savePaid(servers.profile(1), servers.scope(1));
  c->loadSelectedProfile();
  ASSERT_TRUE(c->profile());
  std::optional<Steady::time_point> unloaded;
  QObject::connect(c.get(), &VPNController::profileChanged, c.get(), [&] {
    if (!c->profile() && !unloaded) unloaded = Steady::now();
  });
  servers.rekey(1, 21);
  road.portal.queue("POST", servers.path(1), {portalError(410, "issuer_revoked")});
  size_t balances = road.portal.requests("GET", "/auth/me").size();
  size_t links = road.portal.requests("GET", "/vpn/subscription-link").size();
  EXPECT_EQ(outcome(acquire(1, true)), "");
  auto log = road.portal.requests("POST", servers.path(1));
  ASSERT_EQ(log.size(), 2u);
  ASSERT_TRUE(unloaded);
  EXPECT_LT(*unloaded, log[1].received);
  EXPECT_GT(*unloaded, log[0].received);
  auto balance = road.portal.requests("GET", "/auth/me");
  auto link = road.portal.requests("GET", "/vpn/subscription-link");
  ASSERT_EQ(balance.size(), balances + 1);
  ASSERT_EQ(link.size(), links + 1);
  EXPECT_LT(balance.back().received, log[1].received);
  EXPECT_LT(link.back().received, log[1].received);
  EXPECT_EQ(stored(1)->envelope(), servers.profile(1).envelope());
  EXPECT_FALSE(c->profile());

  // The balance re-read there is empty: no second download.
  road.portal.queue("POST", servers.path(1), {portalError(410, "issuer_revoked")});
  road.portal.setBalance(kUser, 0);
  EXPECT_EQ(outcome(acquire(1, true)), accountText(AccountIssue::Case::balance));
  EXPECT_EQ(road.portal.requests("POST", servers.path(1)).size(), 3u);
  EXPECT_FALSE(stored(1));
}

TEST_F(PaidRoad, ADeniedSubscriptionIsRecorded) {
  road.portal.queue("POST", servers.path(1), {portalError(404, "subscription_unavailable")});
  size_t balances = road.portal.requests("GET", "/auth/me").size();
  auto denied = acquire(1);
  outcome(denied);
  auto refusal = accountError(denied);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status(), 404);
  EXPECT_EQ(refusal->portalCode(), "subscription_unavailable");
  EXPECT_EQ(road.vault->readSession()->subscriptionDenied, true);
  EXPECT_EQ(c->session()->subscriptionDenied, true);
  EXPECT_TRUE(c->servers().empty());
  EXPECT_EQ(road.portal.requests("GET", "/auth/me").size(), balances + 1);
  EXPECT_FALSE(stored(1));
}

TEST_F(PaidRoad, EveryStoreAdvancesTheRevisionAndWakesWhoWaits) {
  app::tasks::EventStream updates;
  c->preparationUpdates = updates;
  // A race that passes nothing and waits for more profiles on a clock that never moves.
  app::AutomaticSelection::Options o;
  o.path = 7;
  o.clock = road.clock;
  o.probe = [](std::vector<app::AutomaticCandidate>, uint32_t, app::AutomaticSelection::Instant,
               app::AutomaticSelection::Receive) -> app::tasks::Async<void> { co_return; };
  c->selection = app::AutomaticSelection::make(o);
  int asked = 0;
  auto race = spawn(c->selection->winner({}, [&] {
    ++asked;
    return true;
  }));
  ASSERT_TRUE(runUntil([&] { return asked > 0; }));
  for (int n = 1; n <= 2; ++n) {
    int before = asked;
    auto revision = c->profileRevision;
    EXPECT_EQ(outcome(acquire(n)), "");
    EXPECT_EQ(c->profileRevision, revision + 1);
    // One event is waiting, and only one.
    auto first = spawn(nextEvent(updates));
    ASSERT_TRUE(runUntil([&] { return first.done(); }, 1s));
    EXPECT_TRUE(first.value().await_resume());
    auto second = spawn(nextEvent(updates));
    runFor(50ms);
    EXPECT_FALSE(second.done());
    second.cancel();
    updates = app::tasks::EventStream();
    c->preparationUpdates = updates;
    EXPECT_TRUE(runUntil([&] { return asked > before; }));
  }
  // A profile already stored is no store.
  auto revision = c->profileRevision;
  EXPECT_EQ(outcome(acquire(1)), "");
  EXPECT_EQ(c->profileRevision, revision);
  c->selection->cancel();
  outcome(race);
}

}  // namespace
}  // namespace nv::road
