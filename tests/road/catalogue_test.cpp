// The catalogue refresh and the two warm-ups of paid profiles against the fake subscription
// server: how many downloads run at once and in which order, how failures are reported, and a
// row per case of the catalogue refresh.
#include <gtest/gtest.h>

#include "tests/road/portal_testing.hpp"

namespace nv::road {
namespace {

using app::AccountIssue;
using app::CatalogWarning;
using app::ProfileIssue;
using app::SiteAccount;
using app::UUID;
using app::tasks::spawn;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;
using platform::VPNStatus;
using testing::held;
using testing::json;
using testing::own;
using testing::PortalReply;
using testing::portalError;
using testing::ProfileForm;
using Steady = std::chrono::steady_clock;

std::vector<std::string> lines(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The fixture signs in with a balance of 500 and offers no servers; each test sets its own offer.
// Download order is judged by the portal's log, so it is the order of arrival and not the order in
// which the controller decided.
class CatalogueRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    session = road.signIn(*c);
    c->account = SiteAccount{kUser, "user@example.com", 500};
  }

  // Profile requests of every offered server, in the order the portal read them.
  std::vector<app::UUID> profileOrder(int n) {
    std::vector<std::pair<Steady::time_point, app::UUID>> all;
    for (int i = 1; i <= n; ++i)
      for (const auto& r : road.portal.requests("POST", servers.path(i))) all.push_back({r.received, Catalogue::id(i)});
    std::sort(all.begin(), all.end());
    std::vector<app::UUID> out;
    for (auto& [t, id] : all) out.push_back(id);
    return out;
  }
  size_t profileRequests(int n) { return profileOrder(n).size(); }
  // Counts requests waiting for an answer now, while profileRequests counts all that ever arrived.
  // Tests need both: one shows what runs at once, the other that nothing further was started.
  size_t heldProfiles(int n) {
    size_t held = 0;
    for (int i = 1; i <= n; ++i) held += road.portal.held("POST", servers.path(i));
    return held;
  }
  // Releases the oldest held profile request.
  void releaseOldest(int n) {
    std::optional<testing::PortalRequest> oldest;
    for (int i = 1; i <= n; ++i)
      for (const auto& r : road.portal.requests("POST", servers.path(i)))
        if (r.held && (!oldest || r.received < oldest->received)) oldest = r;
    ASSERT_TRUE(oldest);
    road.portal.release(oldest->id);
  }
  std::optional<app::SavedProfile> stored(int n) { return road.vault->paid(servers.scope(n)); }
  // Turns the session into one with a fixed server. Vault and controller get the same value, so
  // that neither holds an older session than the other.
  void fix(int n) {
    auto s = *c->session();
    s.serverID = Catalogue::id(n);
    road.vault->store(s);
    c->session = s;
  }

  // Must stay ahead of c and servers: c is made by it and servers is built on it, and members are
  // initialised in order of declaration.
  PortalRoad road;
  std::shared_ptr<VPNController> c = road.make();
  app::AccountSession session;
  Catalogue servers{road};
};

TEST_F(CatalogueRoad, AutomaticWarmupRunsThreeAtATime) {
  servers.offer(5);
  servers.apply(*c);
  for (int i = 1; i <= 5; ++i) road.portal.queue("POST", servers.path(i), {held()});
  auto warm = spawn(c->warmAutomaticProfiles(servers.servers(), kSubscription, c->generation));
  ASSERT_TRUE(runUntil([&] { return heldProfiles(5) == 3; }));
  // Three downloads are held and nothing has been released, so a fourth one in these 200 ms would
  // break the limit. Each release below then lets in exactly one more: 3, 4, 5.
  runFor(200ms);
  EXPECT_EQ(profileRequests(5), 3u);
  releaseOldest(5);
  ASSERT_TRUE(runUntil([&] { return profileRequests(5) == 4; }));
  runFor(200ms);
  EXPECT_EQ(profileRequests(5), 4u);
  releaseOldest(5);
  ASSERT_TRUE(runUntil([&] { return profileRequests(5) == 5; }));
  for (int i = 1; i <= 5; ++i) road.portal.releaseAll("POST", servers.path(i));
  EXPECT_EQ(outcome(warm), "");
  auto order = profileOrder(5);
  // The first three start together and may arrive in any order; from the fourth on the order is
  // fixed, as each waits for a free place.
  EXPECT_EQ(std::vector<UUID>(order.begin() + 3, order.end()), (std::vector<UUID>{Catalogue::id(4), Catalogue::id(5)}));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(stored(i)) << i;
  EXPECT_EQ(c->accountMessage(), std::nullopt);

  // All stored now: no request, no message.
  EXPECT_EQ(outcome(spawn(c->warmAutomaticProfiles(servers.servers(), kSubscription, c->generation))), "");
  EXPECT_EQ(profileRequests(5), 5u);
}

TEST_F(CatalogueRoad, AutomaticWarmupReportsFailuresInTheOrderTheyEnded) {
  servers.offer(3);
  servers.apply(*c);
  road.portal.queue("POST", servers.path(1), {held()});
  road.portal.queue("POST", servers.path(2), {held(portalError(500, "internal"))});
  // Answers with status 200, but the document is in a form that is rejected, so server 3 fails as
  // invalid and not as an HTTP error.
  road.portal.queue("POST", servers.path(3), {held(json(200, servers.document(3, ProfileForm::bare)))});
  auto warm = spawn(c->warmAutomaticProfiles(servers.servers(), kSubscription, c->generation));
  ASSERT_TRUE(runUntil([&] { return heldProfiles(3) == 3; }));
  road.portal.releaseAll("POST", servers.path(3));
  // The gap lets server 3 finish failing before server 2 does. The lines are then expected as 3,
  // 2, against the catalogue order; server 1 ends last with success and adds no line.
  runFor(100ms);
  road.portal.releaseAll("POST", servers.path(2));
  runFor(100ms);
  road.portal.releaseAll("POST", servers.path(1));
  EXPECT_EQ(outcome(warm), "");
  EXPECT_EQ(lines(c->accountMessage()),
            (std::vector<std::string>{"Server 3 — " + std::string(ProfileIssue(ProfileIssue::Case::invalid).what()),
                                      "Server 2 — " + AccountIssue::http(500, "internal", std::nullopt).errorDescription()}));
  EXPECT_TRUE(stored(1));
}

TEST_F(CatalogueRoad, AutomaticWarmupEnds) {
  servers.offer(3);
  servers.apply(*c);
  // A catalogue record that changed since the list was taken.
  auto list = servers.servers();
  // Just the name differs, with the id unchanged, yet the run counts as out of date and is
  // cancelled.
  list[1].name = "Server 2 (earlier)";
  EXPECT_EQ(outcome(spawn(c->warmAutomaticProfiles(list, kSubscription, c->generation))), "cancelled");

  // The balance drops to zero while downloads fail: the access error, the message left alone.
  c->accountMessage = std::string("before");
  for (int i = 1; i <= 3; ++i) road.portal.queue("POST", servers.path(i), {held(portalError(500, "internal"))});
  auto warm = spawn(c->warmAutomaticProfiles(servers.servers(), kSubscription, c->generation));
  // The downloads must have started with a balance of 500. It is set to zero before the portal
  // answers, so the failures arrive at an account without access, and the balance error takes the
  // place of the lines about status 500.
  ASSERT_TRUE(runUntil([&] { return heldProfiles(3) >= 1; }));
  c->account = SiteAccount{kUser, "user@example.com", 0};
  for (int i = 1; i <= 3; ++i) road.portal.releaseAll("POST", servers.path(i));
  EXPECT_EQ(outcome(warm), accountText(AccountIssue::Case::balance));
  EXPECT_EQ(c->accountMessage(), "before");

  // An empty list starts nothing.
  size_t asked = road.portal.requests().size();
  EXPECT_EQ(outcome(spawn(c->warmAutomaticProfiles({}, kSubscription, c->generation))), "");
  EXPECT_EQ(road.portal.requests().size(), asked);
  EXPECT_EQ(c->accountMessage(), "before");
}

TEST_F(CatalogueRoad, CatalogueWarmupWalksOneAtATime) {
  // A fixed session walks every server, in catalogue order, one download at a time.
  servers.offer(4);
  // With server 2 fixed, its failed download below must leave the controller without a profile,
  // and its later success must load one.
  fix(2);
  servers.apply(*c, 7);
  for (int i = 1; i <= 4; ++i) road.portal.script("POST", servers.path(i), {own(60ms)});
  // Takes the place of the reply set above. A dropped connection is a failure without a status,
  // and the walk must still go on to servers 3 and 4.
  road.portal.script("POST", servers.path(2), {[] {
                       PortalReply r;
                       r.dropConnection = true;
                       return r;
                     }()});
  std::optional<Steady::time_point> loaded;
  QObject::connect(c.get(), &VPNController::profileChanged, c.get(), [&] {
    // Keeps the first moment a profile shows up, on the same clock as the portal's times. The
    // first walk loads none, so this is set by the second.
    if (c->profile() && !loaded) loaded = Steady::now();
  });
  EXPECT_EQ(outcome(spawn(c->warmProfiles(servers.servers(), kSubscription, c->generation, 7))), "");
  auto log = road.portal.requests();
  std::vector<testing::PortalRequest> profiles;
  for (const auto& r : log)
    if (r.method == "POST" && r.path.find("/profile") != std::string::npos) profiles.push_back(r);
  // Each request must arrive no earlier than the answer to the one before it, which rules out any
  // overlap.
  for (size_t i = 1; i < profiles.size(); ++i) EXPECT_GE(profiles[i].received, *profiles[i - 1].answered) << i;
  EXPECT_TRUE(stored(1));
  EXPECT_FALSE(stored(2));
  EXPECT_TRUE(stored(3));
  EXPECT_TRUE(stored(4));
  auto message = lines(c->accountMessage());
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(message[0].rfind("Server 2 — ", 0), 0u) << message[0];
  EXPECT_FALSE(c->profile());  // the fixed server's profile could not be stored

  // Two failures come in catalogue order; the fixed server's profile is loaded right after it is stored.
  road.portal.clearScripts();
  road.vault->clearPaid();
  c->accountMessage = std::nullopt;
  road.portal.script("POST", servers.path(1), {json(200, servers.document(1, ProfileForm::bundleWithoutPEM))});
  road.portal.script("POST", servers.path(3), {portalError(500, "internal")});
  EXPECT_EQ(outcome(spawn(c->warmProfiles(servers.servers(), kSubscription, c->generation, 7))), "");
  EXPECT_EQ(lines(c->accountMessage()),
            (std::vector<std::string>{"Server 1 — " + std::string(ProfileIssue(ProfileIssue::Case::invalid).what()),
                                      "Server 3 — " + AccountIssue::http(500, "internal", std::nullopt).errorDescription()}));
  ASSERT_TRUE(c->profile());
  EXPECT_EQ(c->profile()->envelope(), servers.profile(2).envelope());
  ASSERT_TRUE(loaded);
  // Server 3 was asked in both walks, so back() is the request of this one. The profile of server
  // 2 was loaded before that request arrived, in the middle of the walk and not at its end.
  EXPECT_LT(*loaded, road.portal.requests("POST", servers.path(3)).back().received);
}

TEST_F(CatalogueRoad, CatalogueWarmupFetchesTheAutomaticCandidatesFirst) {
  // No server is fixed here. Servers 1 and 3 are offered as not open to automatic choice, so 2 and
  // 4 are the candidates.
  servers.offer(4, {1, 3});
  servers.apply(*c, 7);
  EXPECT_EQ(outcome(spawn(c->warmProfiles(servers.servers(), kSubscription, c->generation, 7))), "");
  auto order = profileOrder(4);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ((std::set<UUID>{order[0], order[1]}), (std::set<UUID>{Catalogue::id(2), Catalogue::id(4)}));
  EXPECT_EQ(order[2], Catalogue::id(1));
  EXPECT_EQ(order[3], Catalogue::id(3));

  // A newer catalogue between two servers ends the walk with no message.
  road.vault->clearPaid();
  // A fixed session walks in plain catalogue order, so server 1 is done and server 2 is the one
  // held when the ticket moves on.
  fix(1);
  road.portal.queue("POST", servers.path(2), {held()});
  auto walk = spawn(c->warmProfiles(servers.servers(), kSubscription, c->generation, 7));
  ASSERT_TRUE(runUntil([&] { return road.portal.held("POST", servers.path(2)) == 1; }));
  // The walk was started for ticket 7; with 8 it is out of date and must stop before server 3,
  // whose single request in the log is from the first walk.
  c->catalogTicket = 8;
  road.portal.releaseAll("POST", servers.path(2));
  EXPECT_EQ(outcome(walk), "cancelled");
  EXPECT_EQ(road.portal.requests("POST", servers.path(3)).size(), 1u);
  EXPECT_EQ(c->accountMessage(), std::nullopt);
}

TEST_F(CatalogueRoad, Refresh) {
  servers.offer(3, {1});
  auto refresh = [&](std::optional<UUID> skipping = std::nullopt) {
    return outcome(spawn(c->refreshCatalogue(skipping, false, false)));
  };

  // No balance: no request.
  c->account = SiteAccount{kUser, "user@example.com", 0};
  size_t asked = road.portal.requests().size();
  EXPECT_EQ(refresh(), "");
  EXPECT_EQ(road.portal.requests().size(), asked);
  EXPECT_TRUE(c->servers().empty());
  c->account = SiteAccount{kUser, "user@example.com", 500};

  // Loaded, published and cached, with a server left out.
  c->catalogWarning = CatalogWarning::withProfiles;
  EXPECT_EQ(refresh(Catalogue::id(2)), "");
  auto expected = std::vector<app::PaidServer>{servers.paid(1), servers.paid(3)};
  EXPECT_EQ(c->servers(), expected);
  EXPECT_EQ(c->session()->cachedServers, expected);
  EXPECT_EQ(road.vault->readSession()->cachedServers, expected);
  EXPECT_EQ(road.vault->readSession()->subscriptionDenied, false);
  EXPECT_FALSE(c->catalogWarning());
  ASSERT_TRUE(c->catalogTicket);
  EXPECT_GT(*c->catalogTicket, 0);

  // The fixed server is gone: the tunnel stops, its profile goes, the catalogue is still published.
  fix(9);
  road.vault->savePaid(servers.profile(1), servers.scope(9));
  auto& tunnel = holdTunnel(*c, VPNStatus::connected);
  EXPECT_EQ(refresh(), "");
  EXPECT_TRUE(runUntil([&] { return tunnel.stops() == 1; }));
  EXPECT_FALSE(stored(9));
  EXPECT_EQ(c->accountMessage(), "Выберите доступный сервер.");
  EXPECT_EQ(c->servers().size(), 3u);

  // The automatic choice is no longer eligible: the tunnel stops, its profile stays.
  auto s = *c->session();
  s.serverID.reset();
  c->session = s;
  // Server 1 is still in the catalogue but not open to automatic choice, which is enough to stop
  // the tunnel. Its profile stays, unlike the one of the vanished server 9.
  c->resolvedServerID = Catalogue::id(1);
  road.vault->savePaid(servers.profile(1), servers.scope(1));
  auto& automatic = holdTunnel(*c, VPNStatus::connected);
  c->accountMessage = std::nullopt;
  EXPECT_EQ(refresh(), "");
  EXPECT_TRUE(runUntil([&] { return automatic.stops() == 1; }));
  EXPECT_TRUE(stored(1));
  EXPECT_EQ(c->accountMessage(), "Выберите доступный сервер.");

  // A manual session: no target check; the imported profile is loaded at the start.
  s = *c->session();
  s.manual = true;
  // The same vanished server as in the fixed case, but a manual session does not depend on the
  // catalogue, so neither a stop nor a message may follow.
  s.serverID = Catalogue::id(9);
  c->session = s;
  road.store->write(servers.profile(3));
  auto& manual = holdTunnel(*c, VPNStatus::connected);
  c->accountMessage = std::nullopt;
  EXPECT_EQ(refresh(), "");
  runFor(100ms);
  EXPECT_EQ(manual.stops(), 0);
  EXPECT_EQ(c->accountMessage(), std::nullopt);
  EXPECT_TRUE(c->hasManual());
  EXPECT_EQ(c->profile()->envelope(), servers.profile(3).envelope());
}

TEST_F(CatalogueRoad, AMissingCatalogueRaisesTheWarning) {
  servers.offer(2);
  servers.apply(*c, 3);
  PortalReply missing;
  // A 404 with no portal code set. The same status with subscription_unavailable means a denied
  // subscription, which RefusedCataloguesChangeNothing covers.
  missing.status = 404;
  auto path = FakePortal::catalogPath(kSub);
  auto refresh = [&] { return outcome(spawn(c->refreshCatalogue(std::nullopt, false, false))); };
  auto rejected = [&](int n) {
    auto s = *c->session();
    auto p = servers.profile(n);
    s.rejectedKeys = std::map<UUID, std::vector<uint8_t>>{
        {Catalogue::id(n), std::vector<uint8_t>(p.keyFingerprint().begin(), p.keyFingerprint().end())}};
    c->session = s;
  };
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::optional<CatalogWarning> warning;
  } rows[] = {
      {"nothing stored", [] {}, CatalogWarning::withoutProfiles},
      {"a stored paid profile", [&] { road.vault->savePaid(servers.profile(2), servers.scope(2)); },
       CatalogWarning::withProfiles},
      {"only a refused key stored",
       [&] {
         road.vault->savePaid(servers.profile(2), servers.scope(2));
         rejected(2);
       },
       CatalogWarning::withoutProfiles},
      {"an imported profile", [&] { road.store->write(servers.profile(1)); }, CatalogWarning::withProfiles},
      {"a denied subscription",
       [&] {
         road.vault->savePaid(servers.profile(2), servers.scope(2));
         auto s = *c->session();
         s.subscriptionDenied = true;
         c->session = s;
       },
       CatalogWarning::withoutProfiles},
      {"acknowledged",
       [&] {
         auto s = *c->session();
         s.catalogWarningAcknowledged = true;
         c->session = s;
       },
       std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Back to a blank state, or a row would inherit profiles, flags or messages from the one
    // before.
    road.vault->clearPaid();
    road.store->remove();
    auto s = *c->session();
    s.rejectedKeys.reset();
    s.subscriptionDenied.reset();
    s.catalogWarningAcknowledged.reset();
    c->session = s;
    c->catalogWarning = std::nullopt;
    c->accountMessage = std::nullopt;
    servers.apply(*c, 3);
    // Has to follow the resets, which would wipe what it puts into the session, the vault or the
    // store.
    r.arrange();
    road.portal.queue("GET", path, {missing});
    EXPECT_EQ(refresh(), accountText(AccountIssue::Case::catalogNotFound));
    // Acknowledgement silences the warning alone: the error and the message are the same in all
    // rows, and the two servers of the last good catalogue stay.
    EXPECT_EQ(c->catalogWarning(), r.warning);
    EXPECT_EQ(c->accountMessage(), "Не удалось обновить подписку.");
    EXPECT_EQ(c->servers().size(), 2u);
  }

  // Missing twice: the first warning stays.
  road.store->remove();
  auto s = *c->session();
  // The last row left the warning acknowledged, which would keep it from being raised.
  s.catalogWarningAcknowledged.reset();
  c->session = s;
  road.store->write(servers.profile(1));
  road.portal.queue("GET", path, {missing, missing});
  EXPECT_EQ(refresh(), accountText(AccountIssue::Case::catalogNotFound));
  EXPECT_EQ(c->catalogWarning(), CatalogWarning::withProfiles);
  road.store->remove();
  // With the imported profile removed, this refresh would by itself give withoutProfiles, as in
  // the first row; the warning already up is kept.
  EXPECT_EQ(refresh(), accountText(AccountIssue::Case::catalogNotFound));
  EXPECT_EQ(c->catalogWarning(), CatalogWarning::withProfiles);
}

TEST_F(CatalogueRoad, RepliesAndBackgroundWarmups) {
  servers.offer(2);
  auto path = FakePortal::catalogPath(kSub);
  // Builds a catalogue answer holding the first n servers, so its length tells which of two
  // answers was published.
  auto list = [&](int n) {
    nlohmann::json l = nlohmann::json::array();
    for (int i = 1; i <= n; ++i)
      l.push_back({{"id", Catalogue::id(i).lower()}, {"name", Catalogue::name(i)}, {"protocol", "Neravel-Connect"}});
    return json(200, l.dump());
  };
  // Two refreshes answered in reverse order: the later ticket's catalogue stays.
  road.portal.queue("GET", path, {held(list(1)), held(list(2))});
  auto older = spawn(c->refreshCatalogue(std::nullopt, false, false));
  // Replies are taken in the order of the requests, so the older refresh must be at the portal
  // before the newer one starts: it gets one server, the newer two.
  ASSERT_TRUE(runUntil([&] { return road.portal.held("GET", path) == 1; }));
  auto newer = spawn(c->refreshCatalogue(std::nullopt, false, false));
  ASSERT_TRUE(runUntil([&] { return road.portal.held("GET", path) == 2; }));
  road.portal.release(road.portal.requests("GET", path)[1].id);
  EXPECT_EQ(outcome(newer), "");
  road.portal.release(road.portal.requests("GET", path)[0].id);
  // The late answer is dropped although it is well formed; had it been used, the list would hold
  // one server.
  EXPECT_EQ(outcome(older), "cancelled");
  EXPECT_EQ(c->servers().size(), 2u);

  // A background warm-up overtaken by a newer one never clears it.
  fix(1);
  road.portal.queue("POST", servers.path(1), {held()});
  // The refresh returns while the download of server 1 is still held: with the flags on, the
  // warm-up is left running and is found in profileWarmup.
  EXPECT_EQ(outcome(spawn(c->refreshCatalogue(std::nullopt, true, true))), "");
  ASSERT_TRUE(c->profileWarmup());
  auto first = *c->profileWarmup();
  ASSERT_TRUE(runUntil([&] { return road.portal.held("POST", servers.path(1)) == 1; }));
  EXPECT_EQ(outcome(spawn(c->refreshCatalogue(std::nullopt, true, true))), "");
  auto second = *c->profileWarmup();
  EXPECT_NE(second.ticket, first.ticket);
  EXPECT_TRUE(first.task.isCancelled());
  road.portal.releaseAll("POST", servers.path(1));
  // Cancelled, yet it ends without an error. On its way out it must leave profileWarmup alone,
  // since that now belongs to the second ticket; the second is gone from there once it is done.
  EXPECT_EQ(outcome(first.task), "");
  ASSERT_TRUE(c->profileWarmup());
  EXPECT_EQ(c->profileWarmup()->ticket, second.ticket);
  EXPECT_EQ(outcome(second.task), "");
  EXPECT_FALSE(c->profileWarmup());
  EXPECT_TRUE(stored(1) && stored(2));
  EXPECT_EQ(c->profile()->envelope(), servers.profile(1).envelope());

  // A background failure after a sign-out and a new sign-in shows nothing.
  road.vault->clearPaid();
  road.portal.queue("POST", servers.path(1), {held(portalError(500, "internal"))});
  EXPECT_EQ(outcome(spawn(c->refreshCatalogue(std::nullopt, true, true))), "");
  auto warmup = c->profileWarmup()->task;
  ASSERT_TRUE(runUntil([&] { return road.portal.held("POST", servers.path(1)) == 1; }));
  c->signOut(false);
  road.signIn(*c);
  road.portal.releaseAll("POST", servers.path(1));
  // Just waits for the old task. How it ends does not matter; what counts is that its failure puts
  // no message into the new sign-in.
  outcome(warmup);
  runFor(100ms);
  EXPECT_EQ(c->accountMessage(), std::nullopt);
}

TEST_F(CatalogueRoad, RefusedCataloguesChangeNothing) {
  servers.offer(2);
  servers.apply(*c, 4);
  auto path = FakePortal::catalogPath(kSub);
  auto before = road.vault->readSession()->encode();
  struct Row {
    const char* name;
    PortalReply reply;
  } rows[] = {
      {"not JSON", json(200, "[{\"id\":")},
      {"wrong types", json(200, R"([{"id":7,"name":["Server"],"protocol":"Neravel-Connect"}])")},
      {"oversized", json(200, "[" + std::string(1 << 20, ' ') + "]")},
      {"not UTF-8", json(200, "[{\"id\":\"" + Catalogue::id(1).lower() + "\",\"name\":\"\xff\",\"protocol\":\"Neravel-Connect\"}]")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    road.portal.queue("GET", path, {r.reply});
    road.vault->reset();
    auto result = outcome(spawn(c->refreshCatalogue(std::nullopt, false, false)));
    // A bad answer may be refused as invalid or fail in the decoder; both are accepted, provided
    // nothing is written and the catalogue and its ticket 4 stay.
    EXPECT_TRUE(result == accountText(AccountIssue::Case::invalidResponse) || result.rfind("DecodeError: ", 0) == 0)
        << result;
    EXPECT_EQ(road.vault->writes(), 0);
    EXPECT_EQ(road.vault->readSession()->encode(), before);
    EXPECT_EQ(c->servers(), servers.servers());
    EXPECT_EQ(c->catalogTicket, 4);
  }

  // A subscription the server no longer grants: denied and stored, the balance read again.
  road.portal.denySubscription(kSub);
  // Counted first, since the denial must lead to exactly one more read of the account.
  size_t balances = road.portal.requests("GET", "/auth/me").size();
  auto denied = spawn(c->refreshCatalogue(std::nullopt, false, false));
  outcome(denied);
  // The task has ended by now, so its error can be read. Unlike the bad answers above, this
  // refusal clears the catalogue and its ticket and is stored in the session.
  auto refusal = accountError(denied);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status(), 404);
  EXPECT_EQ(refusal->portalCode(), "subscription_unavailable");
  EXPECT_EQ(road.vault->readSession()->subscriptionDenied, true);
  EXPECT_TRUE(c->servers().empty());
  EXPECT_FALSE(c->catalogTicket);
  EXPECT_EQ(road.portal.requests("GET", "/auth/me").size(), balances + 1);
}

}  // namespace
}  // namespace nv::road
