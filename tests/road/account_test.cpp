// Balance, subscription, top-up link and sign-out against the fake portal over real TLS, with the
// real file secret store: replies in and out of order, refused tokens, zero balances, subscription
// changes, and what a sign-out clears and sends.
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

const UUID kServer = *UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
// The portal's refusal of a token it no longer accepts.
PortalReply unauthorized() { return json(401, R"({"detail":"Could not validate credentials"})"); }

const UUID kOtherSubscription = *UUID::parse("11111111-2222-4333-8444-555555555555");

class AccountRoad : public ::testing::Test {
 protected:
  PortalRoad road;
  std::shared_ptr<VPNController> c = road.make();

  // Waits until this many requests of "METHOD path" are held by the portal.
  void heldCount(const std::string& method, const std::string& path, size_t n) {
    ASSERT_TRUE(runUntil([&] { return road.portal.held(method, path) == n; })) << method << " " << path;
  }
  uint64_t requestID(const std::string& method, const std::string& path, size_t i) {
    return road.portal.requests(method, path).at(i).id;
  }

  // A fixed-server session with a catalogue and the server's stored paid profile loaded.
  std::string loadPaid(app::AccountSession& s) {
    s.serverID = kServer;
    std::vector<app::PaidServer> list{{kServer, "Amsterdam", app::kNeravelConnect, std::nullopt, std::nullopt}};
    s.cachedServers = list;
    road.vault->store(s);
    std::string scope = s.scope(kServer, *s.subscriptionID);
    road.vault->savePaid(numberedProfile(1), scope);
    c->session = s;
    c->servers = list;
    c->catalogTicket = 0;
    c->loadSelectedProfile();
    road.vault->reset();
    return scope;
  }
};

TEST_F(AccountRoad, BalanceRepliesOutOfOrder) {
  road.signIn(*c);
  for (bool newerFirst : {true, false}) {
    SCOPED_TRACE(newerFirst ? "2 then 1" : "1 then 2");
    road.portal.queue("GET", "/auth/me", {held(json(200, PortalRoad::accountJSON(kUser, 100))),
                                          held(json(200, PortalRoad::accountJSON(kUser, 200)))});
    size_t before = road.portal.requests("GET", "/auth/me").size();
    auto first = spawn(c->refreshBalance());
    heldCount("GET", "/auth/me", 1);
    auto second = spawn(c->refreshBalance());
    heldCount("GET", "/auth/me", 2);
    if (newerFirst) {
      road.portal.release(requestID("GET", "/auth/me", before + 1));
      EXPECT_EQ(outcome(second), "");
      EXPECT_EQ(c->account()->balance, 200);
      road.portal.release(requestID("GET", "/auth/me", before));
      EXPECT_EQ(outcome(first), "cancelled");
      EXPECT_EQ(c->account()->balance, 200);
    } else {
      road.portal.release(requestID("GET", "/auth/me", before));
      EXPECT_EQ(outcome(first), "");
      EXPECT_EQ(c->account()->balance, 100);
      road.portal.release(requestID("GET", "/auth/me", before + 1));
      EXPECT_EQ(outcome(second), "");
      EXPECT_EQ(c->account()->balance, 200);
    }
    EXPECT_EQ(road.vault->readSession()->cachedAccount, c->account());
  }
}

TEST_F(AccountRoad, RefusedTokens) {
  // A 401 that arrives after a sign-out and a new sign-in: the new session is left alone.
  auto s = road.signIn(*c);
  road.portal.queue("GET", "/auth/me", {held(unauthorized())});
  auto stale = spawn(c->refreshBalance());
  heldCount("GET", "/auth/me", 1);
  c->signOut(false);
  auto fresh = road.signIn(*c);
  road.portal.releaseAll("GET", "/auth/me");
  EXPECT_EQ(outcome(stale), "cancelled");
  ASSERT_TRUE(c->session());
  EXPECT_EQ(c->session()->token, fresh.token);
  EXPECT_EQ(road.vault->readSession()->token, fresh.token);

  // A 401 for a ticket a newer reply has overtaken: no sign-out.
  road.portal.queue("GET", "/auth/me", {held(unauthorized()), held(json(200, PortalRoad::accountJSON(kUser, 300)))});
  size_t before = road.portal.requests("GET", "/auth/me").size();
  auto older = spawn(c->refreshBalance());
  heldCount("GET", "/auth/me", 1);
  auto newer = spawn(c->refreshBalance());
  heldCount("GET", "/auth/me", 2);
  road.portal.release(requestID("GET", "/auth/me", before + 1));
  EXPECT_EQ(outcome(newer), "");
  road.portal.release(requestID("GET", "/auth/me", before));
  EXPECT_EQ(outcome(older), "cancelled");
  EXPECT_TRUE(c->session());

  // A current 401, and another user reported for the token: local sign-out only.
  for (bool otherUser : {false, true}) {
    SCOPED_TRACE(otherUser ? "another user" : "401");
    road.signIn(*c);
    road.portal.queue("GET", "/auth/me", {otherUser ? json(200, PortalRoad::accountJSON(kUser + 1, 500))
                                                    : unauthorized()});
    EXPECT_EQ(outcome(spawn(c->refreshBalance())), accountText(AccountIssue::Case::signIn));
    EXPECT_EQ(app::AccountIssue(AccountIssue::Case::signIn).what(), std::string("Войдите в аккаунт Neravel VPN."));
    EXPECT_FALSE(c->session());
    EXPECT_FALSE(c->account());
    EXPECT_FALSE(road.vault->readSession());
  }
  runFor(200ms);
  EXPECT_EQ(road.logouts(), 0u);
  // Signed out, nothing is asked.
  size_t asked = road.portal.requests().size();
  EXPECT_EQ(outcome(spawn(c->refreshBalance())), accountText(AccountIssue::Case::signIn));
  EXPECT_EQ(road.portal.requests().size(), asked);
  (void)s;
}

TEST_F(AccountRoad, ZeroBalanceDropsTheCatalogueAndThePaidProfiles) {
  auto s = road.signIn(*c, 0);
  std::string scope = loadPaid(s);
  auto& tunnel = holdTunnel(*c, VPNStatus::connected);
  c->phase = VPNPhase::connected;
  ASSERT_TRUE(c->profile());
  EXPECT_EQ(outcome(spawn(c->refreshBalance())), "");
  EXPECT_EQ(c->accountMessage(), "Для подключения нужен положительный баланс.");
  EXPECT_TRUE(c->servers().empty());
  EXPECT_FALSE(c->profile());
  EXPECT_FALSE(c->selectedScope);
  EXPECT_FALSE(c->catalogTicket);
  EXPECT_EQ(c->account()->balance, 0);
  EXPECT_FALSE(road.vault->paid(scope));
  auto stored = road.vault->readSession();
  EXPECT_EQ(stored->cachedAccount->balance, 0);
  EXPECT_FALSE(stored->cachedServers);
  EXPECT_TRUE(runUntil([&] { return tunnel.stops() == 1; }));
  EXPECT_TRUE(c->requestedStop);

  // The same zero account again, cached and without a catalogue: no session write, but the paid
  // profiles still go.
  road.vault->savePaid(numberedProfile(2), scope);
  road.vault->reset();
  EXPECT_EQ(outcome(spawn(c->refreshBalance())), "");
  EXPECT_EQ(road.vault->calls("store"), 0);
  EXPECT_EQ(road.vault->calls("clearPaid"), 1);
  EXPECT_FALSE(road.vault->paid(scope));

  // A positive account equal to the cached one writes nothing at all.
  road.portal.setBalance(kUser, 700);
  EXPECT_EQ(outcome(spawn(c->refreshBalance())), "");
  road.vault->reset();
  c->accountMessage = std::string("old");
  EXPECT_EQ(outcome(spawn(c->refreshBalance())), "");
  EXPECT_EQ(road.vault->writes(), 0);
  EXPECT_EQ(c->accountMessage(), std::nullopt);
  EXPECT_EQ(c->account(), (SiteAccount{kUser, "user@example.com", 700}));
}

TEST_F(AccountRoad, SubscriptionChanges) {
  // The stored subscription again: nothing changes.
  auto s = road.signIn(*c);
  std::string scope = loadPaid(s);
  auto servers = c->servers();
  EXPECT_EQ(outcome(spawn(c->refreshSubscription())), "");
  EXPECT_EQ(road.vault->writes(), 0);
  EXPECT_EQ(c->servers(), servers);
  EXPECT_TRUE(c->profile());

  // Another subscription: catalogue, paid profiles and the loaded one go, a running tunnel stops.
  auto& tunnel = holdTunnel(*c, VPNStatus::connected);
  c->catalogWarning = app::CatalogWarning::withProfiles;
  road.portal.setSubscription(kUser, kOtherSubscription.lower());
  auto changed = spawn(c->refreshSubscription());
  ASSERT_EQ(outcome(changed), "");
  EXPECT_EQ(changed.value().await_resume(), kOtherSubscription);
  EXPECT_TRUE(c->servers().empty());
  EXPECT_FALSE(c->profile());
  EXPECT_FALSE(c->catalogTicket);
  EXPECT_FALSE(c->catalogWarning());
  EXPECT_FALSE(road.vault->paid(scope));
  EXPECT_EQ(c->session()->subscriptionID, kOtherSubscription);
  EXPECT_FALSE(c->session()->cachedServers);
  EXPECT_EQ(road.vault->readSession()->subscriptionID, kOtherSubscription);
  EXPECT_TRUE(runUntil([&] { return tunnel.stops() == 1; }));

  // A first subscription: paid profiles cleared, but no stop is asked for.
  c->signOut(false);
  auto first = road.signIn(*c, 500, kSub, false);
  road.portal.setSubscription(kUser, kSub);
  auto& running = holdTunnel(*c, VPNStatus::connected);
  road.vault->savePaid(numberedProfile(3), first.scope(kServer, kSubscription));
  EXPECT_EQ(outcome(spawn(c->refreshSubscription())), "");
  EXPECT_EQ(c->session()->subscriptionID, kSubscription);
  EXPECT_FALSE(road.vault->paid(first.scope(kServer, kSubscription)));
  runFor(100ms);
  EXPECT_EQ(running.stops(), 0);

  // A change in a manual session keeps the imported profile loaded.
  auto manual = *c->session();
  manual.manual = true;
  c->session = manual;
  c->profile = numberedProfile(4);
  road.portal.setSubscription(kUser, kOtherSubscription.lower());
  EXPECT_EQ(outcome(spawn(c->refreshSubscription())), "");
  ASSERT_TRUE(c->profile());
  EXPECT_EQ(c->profile()->envelope(), numberedProfile(4).envelope());

  // A 401 in the same generation: local sign-out.
  road.portal.queue("GET", "/vpn/subscription-link", {unauthorized()});
  EXPECT_EQ(outcome(spawn(c->refreshSubscription())), accountText(AccountIssue::Case::signIn));
  EXPECT_FALSE(c->session());
  EXPECT_FALSE(road.vault->readSession());
  runFor(100ms);
  EXPECT_EQ(road.logouts(), 0u);
}

TEST_F(AccountRoad, DenySubscription) {
  // Without a session: the in-memory state goes and nothing is written.
  c->servers = std::vector<app::PaidServer>{{kServer, "Amsterdam", app::kNeravelConnect, std::nullopt, std::nullopt}};
  c->profile = numberedProfile(1);
  c->catalogWarning = app::CatalogWarning::withProfiles;
  c->catalogTicket = 3;
  road.vault->reset();
  c->denySubscription();
  EXPECT_EQ(road.vault->writes(), 0);
  EXPECT_TRUE(c->servers().empty());
  EXPECT_FALSE(c->profile());
  EXPECT_FALSE(c->catalogWarning());
  EXPECT_FALSE(c->catalogTicket);

  // With one: marked denied and stored, the catalogue and the loaded profile gone.
  auto s = road.signIn(*c);
  loadPaid(s);
  c->denySubscription();
  EXPECT_EQ(road.vault->readSession()->subscriptionDenied, true);
  EXPECT_FALSE(road.vault->readSession()->cachedServers);
  EXPECT_EQ(c->session()->subscriptionDenied, true);
  EXPECT_FALSE(c->profile());
  EXPECT_TRUE(c->servers().empty());
}

TEST_F(AccountRoad, Payment) {
  auto s = road.signIn(*c);
  auto link = spawn(c->payment(300));
  ASSERT_EQ(outcome(link), "");
  EXPECT_EQ(link.value().await_resume(), "https://pay.portal.test/checkout?user=42&amount=300");

  EXPECT_EQ(outcome(spawn(c->payment(0))), accountText(AccountIssue::Case::amount));
  EXPECT_EQ(AccountIssue(AccountIssue::Case::amount).what(), std::string("Введите положительную сумму в рублях."));
  EXPECT_EQ(road.portal.requests("POST", "/auth/payments/link").size(), 1u);
  EXPECT_TRUE(c->session());

  // A link that arrives for a token that is no longer signed in.
  road.portal.queue("POST", "/auth/payments/link", {held()});
  auto late = spawn(c->payment(100));
  heldCount("POST", "/auth/payments/link", 1);
  c->signOut(false);
  road.signIn(*c);
  road.portal.releaseAll("POST", "/auth/payments/link");
  EXPECT_EQ(outcome(late), "cancelled");
  EXPECT_TRUE(c->session());

  road.portal.queue("POST", "/auth/payments/link", {unauthorized()});
  EXPECT_EQ(outcome(spawn(c->payment(100))), accountText(AccountIssue::Case::signIn));
  EXPECT_FALSE(c->session());
  EXPECT_FALSE(road.vault->readSession());
  runFor(100ms);
  EXPECT_EQ(road.logouts(), 0u);
  (void)s;
}

TEST_F(AccountRoad, SignOut) {
  auto s = road.signIn(*c);
  std::string scope = loadPaid(s);
  road.vault->savePaid(numberedProfile(2), scope);
  auto& tunnel = holdTunnel(*c, VPNStatus::connected);
  c->account = SiteAccount{kUser, "user@example.com", 500};
  c->accountMessage = std::string("message");
  c->failure = std::string("failure");
  c->catalogWarning = app::CatalogWarning::withProfiles;
  c->nextAccountRefresh = road.wall;
  auto generation = c->generation;
  auto replyGeneration = c->replies.generation;

  c->signOut(true);
  // All of it at once, before the logout goes out.
  EXPECT_EQ(road.logouts(), 0u);
  EXPECT_FALSE(c->session());
  EXPECT_FALSE(c->account());
  EXPECT_FALSE(c->profile());
  EXPECT_TRUE(c->servers().empty());
  EXPECT_FALSE(c->accountMessage());
  EXPECT_FALSE(c->catalogWarning());
  EXPECT_FALSE(c->failure());
  EXPECT_FALSE(c->catalogTicket);
  EXPECT_FALSE(c->nextAccountRefresh);
  EXPECT_FALSE(c->selectedScope);
  EXPECT_NE(c->generation, generation);
  EXPECT_NE(c->replies.generation, replyGeneration);
  EXPECT_FALSE(road.vault->readSession());
  EXPECT_FALSE(road.vault->paid(scope));
  ASSERT_TRUE(runUntil([&] { return road.logouts() == 1; }));
  EXPECT_EQ(road.portal.requests("POST", "/auth/logout")[0].token, s.token);
  EXPECT_TRUE(runUntil([&] { return tunnel.stops() == 1; }));
  EXPECT_TRUE(c->requestedStop);

  // Without a session, or not remote: nothing is sent.
  c->signOut(true);
  road.signIn(*c);
  c->signOut(false);
  runFor(300ms);
  EXPECT_EQ(road.logouts(), 1u);

  // The keychain fails in the last step: thrown, with everything else done.
  road.signIn(*c);
  road.vault->failing = {"clearAccount"};
  EXPECT_THROW(c->signOut(false), ProfileIssue);
  EXPECT_FALSE(c->session());
  EXPECT_FALSE(c->account());
}

// Replies the account client refuses leave the published and the stored state as they were.
TEST_F(AccountRoad, RefusedRepliesChangeNothing) {
  auto s = road.signIn(*c);
  loadPaid(s);
  c->account = SiteAccount{kUser, "user@example.com", 500};
  auto stored = road.vault->readSession()->encode();
  struct Row {
    const char* name;
    std::string method, path;
    PortalReply reply;
    bool subscription;
  } rows[] = {
      {"not JSON", "GET", "/auth/me", json(200, "{\"main_user_id\":"), false},
      {"wrong types", "GET", "/auth/me", json(200, R"({"main_user_id":"42","email":"user@example.com","balance":"500"})"), false},
      {"oversized", "GET", "/auth/me",
       json(200, R"({"main_user_id":42,"balance":500,"email":")" + std::string(1 << 20, 'a') + "\"}"), false},
      {"link not a link", "GET", "/vpn/subscription-link", json(200, R"({"subscription_url":17})"), true},
      {"link oversized", "GET", "/vpn/subscription-link",
       json(200, R"({"subscription_url":"https://portal.test/)" + std::string(1 << 20, 'a') + "\"}"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    road.portal.queue(r.method, r.path, {r.reply});
    road.vault->reset();
    auto result = r.subscription ? outcome(spawn(c->refreshSubscription())) : outcome(spawn(c->refreshBalance()));
    EXPECT_TRUE(result == accountText(AccountIssue::Case::invalidResponse) || result.rfind("DecodeError: ", 0) == 0)
        << result;
    EXPECT_EQ(c->account(), (SiteAccount{kUser, "user@example.com", 500}));
    EXPECT_EQ(c->session()->encode(), s.encode());
    EXPECT_EQ(road.vault->readSession()->encode(), stored);
    EXPECT_EQ(road.vault->writes(), 0);
    EXPECT_TRUE(c->profile());
    EXPECT_EQ(c->servers().size(), 1u);
  }
}

}  // namespace
}  // namespace nv::road
