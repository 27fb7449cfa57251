// The phase and warning values, the published fields with their observers, the computed members
// and the reply guard.
#include <gtest/gtest.h>

#include <QVariantMap>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/Platform/opener/url_opener.hpp"

namespace nv::app {
namespace {
using namespace testing;
using tasks::testing::finish;

// Checks both directions of the text conversion for each listed phase. Only disconnected and
// failed count as inactive; blocked and disconnecting are still active.
TEST(VPNPhaseValues, RawTextsAndActivity) {
  struct Row {
    VPNPhase phase;
    const char* raw;
    bool active;
  } rows[] = {
      {VPNPhase::disconnected, "disconnected", false}, {VPNPhase::connecting, "connecting", true},
      {VPNPhase::connected, "connected", true},        {VPNPhase::reconnecting, "reconnecting", true},
      {VPNPhase::disconnecting, "disconnecting", true}, {VPNPhase::blocked, "blocked", true},
      {VPNPhase::failed, "failed", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rawValue(r.phase), r.raw);
    EXPECT_EQ(vpnPhase(r.raw), r.phase) << r.raw;
    EXPECT_EQ(isActive(r.phase), r.active) << r.raw;
  }
  // Parsing is exact: another letter case, a surrounding space or an empty text gives no phase
  // instead of a default.
  for (const char* other : {"Connected", "", " connected", "connected ", "online"})
    EXPECT_EQ(vpnPhase(other), std::nullopt) << "'" << other << "'";
}

TEST(CatalogWarningValues, TheCaseSentenceThenTheCommonOne) {
  std::string without = message(CatalogWarning::withoutProfiles);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(without.rfind("На этом устройстве", 0), 0u);
  const std::string end = "обратитесь в поддержку.";
  ASSERT_GE(without.size(), end.size());
  EXPECT_EQ(without.substr(without.size() - end.size()), end);
  EXPECT_NE(without.find("VPN-профиля. Возможно"), std::string::npos) << without;
  EXPECT_EQ(without.find("  "), std::string::npos);
  std::string with = message(CatalogWarning::withProfiles);
  // The search text begins with a space, so the tail cut from the first message brings its own
  // separator. Both messages must share everything from that space on.
  EXPECT_EQ(with, "Вы можете продолжать пользоваться сохранёнными VPN-серверами." +
                      without.substr(without.find(" Возможно")));
}

class ControllerState : public ::testing::Test {
 protected:
  // The harness must stay declared before the controller: make() needs it built, and the
  // controller's callbacks hold a pointer to it, so it has to be destroyed last.
  Harness h;
  std::shared_ptr<VPNController> c = h.make();
};

TEST_F(ControllerState, EveryAssignmentPublishesAndThePhaseClearsThePing) {
  int phases = 0, pings = 0;
  QObject::connect(c.get(), &VPNController::phaseChanged, [&] { ++phases; });
  QObject::connect(c.get(), &VPNController::pingChanged, [&] { ++pings; });

  // The first of the two ping signals comes from this assignment, the second from the change to
  // reconnecting, which clears the value. Going back to connected adds none.
  c->ping = TunnelPing::measured(42);
  c->phase = VPNPhase::connected;
  EXPECT_EQ(c->ping(), TunnelPing::measured(42)) << "connected keeps the ping";
  c->phase = VPNPhase::connected;
  EXPECT_EQ(phases, 2) << "an equal value still publishes";
  c->phase = VPNPhase::reconnecting;
  EXPECT_EQ(c->ping(), std::nullopt);
  EXPECT_EQ(pings, 2);
  c->phase = VPNPhase::connected;
  EXPECT_EQ(c->ping(), std::nullopt) << "connected with no ping leaves it none";
  EXPECT_EQ(pings, 2) << "a ping that is none already is not assigned again";
}

TEST_F(ControllerState, WarmupsAndTheRefreshWakeAWaitingPreparation) {
  // The stream is a parameter and not a capture, so the coroutine frame holds its own handle. The
  // loop ends when next() yields nothing, which finish() brings about.
  auto reader = [](tasks::EventStream s) -> tasks::Async<int> {
    int events = 0;
    while (co_await s.next()) ++events;
    co_return events;
  };
  tasks::EventStream stream;
  c->preparationUpdates = stream;
  auto task = tasks::spawn(reader(stream));
  // Running the loop between assignments lets the reader take each event before the next one is
  // sent.
  tasks::testing::runFor(5ms);
  // Each of the three assignments stores an empty value and still has to send one event, hence the
  // expected count of 3.
  c->refreshTask = tasks::Task<void>();
  tasks::testing::runFor(5ms);
  c->profileWarmup = std::nullopt;
  tasks::testing::runFor(5ms);
  c->automaticWarmup = tasks::Task<void>();
  tasks::testing::runFor(5ms);
  stream.finish();
  EXPECT_EQ(finish(task), 3);
}

TEST_F(ControllerState, PublishedValuesForTheWindowCarryNoSecrets) {
  auto s = signedIn();
  s.token = "very-secret-token";
  c->session = s;
  c->profile = profileNumbered(3);
  auto session = c->property("session").toMap();
  EXPECT_EQ(session.value("label").toString().toStdString(), "user@example.com");
  EXPECT_EQ(session.value("selectionMode").toString().toStdString(), "auto");
  EXPECT_FALSE(session.contains("token"));
  // The serialized form is searched as a whole, so the token would be found under whatever key it
  // appeared. For the profile the text sought is token-3, which profileNumbered(3) puts in.
  EXPECT_EQ(c->published("session").dump().find("very-secret"), std::string::npos);
  EXPECT_EQ(c->published("profile").dump().find("token-3"), std::string::npos);
  EXPECT_EQ(c->property("phase").toString().toStdString(), "disconnected");
  EXPECT_TRUE(c->property("transport").isNull());
  EXPECT_EQ(c->property("profile").toMap().value("dialAddress").toString().toStdString(), "203.0.113.3:443");
  // Publishing one more property, or dropping one, changes this count and has to be matched here.
  EXPECT_EQ(VPNController::publishedProperties().size(), 16u);
}

TEST_F(ControllerState, CanConnect) {
  const UUID subscription = uuid(100);
  // A session with a serverID and without the manual flag is in fixed mode.
  auto fixed = [&](int serverN) {
    auto s = signedIn();
    s.subscriptionID = subscription;
    s.serverID = uuid(serverN);
    return s;
  };
  struct Row {
    const char* name;
    std::optional<AccountSession> session;
    // Without a value the account is never set. The manual rows show the difference: an unknown
    // balance allows connecting, a known balance of 0 forbids it.
    std::optional<int64_t> balance;
    bool withProfile;
    std::optional<int> loadedScopeOf;  // server whose scope selectedScope names
    std::vector<PaidServer> servers;
    bool expected;
  };
  auto manual = signedIn();
  manual.manual = true;
  auto denied = manual;
  denied.subscriptionDenied = true;
  Row rows[] = {
      {"manual with a profile and no catalogue", manual, std::nullopt, true, std::nullopt, {}, true},
      {"manual, balance 0", manual, 0, true, std::nullopt, {}, false},
      {"manual, positive balance", manual, 5, true, std::nullopt, {}, true},
      {"manual without a profile", manual, std::nullopt, false, std::nullopt, {}, false},
      {"no session", std::nullopt, std::nullopt, true, std::nullopt, {}, false},
      {"denied subscription", denied, std::nullopt, true, std::nullopt, {}, false},
      {"fixed, its own profile loaded", fixed(1), 5, true, 1, {server(1), server(2)}, true},
      {"fixed, the loaded profile has another scope", fixed(1), 5, true, 2, {server(1), server(2)}, false},
      {"fixed, the server not in the catalogue", fixed(1), 5, true, 1, {server(2)}, false},
      {"fixed, no scope loaded", fixed(1), 5, true, std::nullopt, {server(1)}, false},
  };
  for (const auto& r : rows) {
    // A fresh controller for each row keeps the profile or scope of one row from leaking into the
    // next.
    auto ctl = h.make();
    ctl->session = r.session;
    if (r.balance) ctl->account = SiteAccount{42, std::nullopt, *r.balance};
    if (r.withProfile) ctl->profile = profileNumbered(1);
    // The scope is built from the row's session, so a row that names a loaded scope must also have
    // a session. In the row with fixed(1) and scope 2, the profile is present but belongs to
    // server 2, so connecting is refused.
    if (r.loadedScopeOf) ctl->selectedScope = r.session->scope(uuid(*r.loadedScopeOf), subscription);
    ctl->servers = r.servers;
    EXPECT_EQ(ctl->canConnect(), r.expected) << r.name;
  }
}

TEST_F(ControllerState, TheAutomaticTargetIsTheResolvedServer) {
  auto s = signedIn();
  s.subscriptionID = uuid(100);
  c->session = s;
  c->servers = std::vector<PaidServer>{server(1), server(2)};
  EXPECT_TRUE(c->automatic());
  EXPECT_EQ(c->selectedServer(), std::nullopt);
  EXPECT_EQ(c->targetScope(), std::nullopt);
  // Until a server is resolved, automatic mode has neither a selected server nor a target scope,
  // even with two servers in the catalogue.
  c->resolvedServerID = uuid(2);
  EXPECT_EQ(c->selectedServer(), server(2));
  EXPECT_EQ(c->targetScope(), s.scope(uuid(2), uuid(100)));

  s.serverID = uuid(1);  // fixed: the session's server, whatever was resolved
  c->session = s;
  EXPECT_FALSE(c->automatic());
  EXPECT_EQ(c->selectedServer(), server(1));
  // The session still carries serverID 1 here, so this shows that manual mode overrides a fixed
  // server.
  s.manual = true;
  c->session = s;
  EXPECT_EQ(c->selectedServer(), std::nullopt);
  EXPECT_EQ(c->targetScope(), std::nullopt);
}

TEST_F(ControllerState, ExtensionApprovalCommands) {
  auto opener = std::make_shared<platform::FakeURLOpener>();
  MacVPNSettings::useOpener(opener);
  c->reopenExtensionSettings();
  // The opener is called off the main thread, so an unwanted call needs some time to show before
  // its absence means anything.
  tasks::testing::runFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(opener->calls().empty()) << "nothing awaits approval";
  c->awaitingExtensionApproval = true;
  c->reopenExtensionSettings();
  // Off the main thread: the opener may wait for its helper process.
  EXPECT_TRUE(tasks::testing::runUntil([&] { return !opener->calls().empty(); }));

  std::optional<SystemExtensionActivation::Outcome::Kind> outcome;
  // The harness stores the activation request in h.submitted instead of passing it to the system,
  // so the request stays unanswered until the approval is cancelled.
  c->activation->activate(c->providerID(), [] {}, [&](SystemExtensionActivation::Outcome o) { outcome = o.kind; });
  ASSERT_EQ(h.submitted.size(), 1u);
  EXPECT_EQ(h.submitted[0]->identifier(), "app.neravel.vpn.PacketTunnel");
  c->cancelExtensionApproval();
  EXPECT_EQ(outcome, SystemExtensionActivation::Outcome::Kind::cancelled);
  EXPECT_TRUE(c->activation->hasRequest()) << "the request handed over stays";
}

TEST(AccountRepliesGuard, TicketsAndGenerations) {
  AccountReplies r;
  auto b1 = r.ticket(AccountReplies::Resource::balance());
  auto b2 = r.ticket(AccountReplies::Resource::balance());
  EXPECT_EQ(b1.number, 1);
  EXPECT_EQ(b2.number, 2);
  r.apply(b2);
  // The refused ticket must leave the record alone, so the applied number is still 2 afterwards.
  EXPECT_THROW(r.apply(b1), Cancelled) << "the older reply came second";
  EXPECT_EQ(r.applied[AccountReplies::Resource::balance()], 2);
  EXPECT_NO_THROW(r.apply(b2)) << "one ticket twice";

  AccountReplies other;
  // One counter serves every resource. Starting from 2, the catalogue gets 3, the subscription 4
  // and the balance 5.
  other.number = 2;
  auto c3 = other.ticket(AccountReplies::Resource::catalogue());
  other.ticket(AccountReplies::Resource::subscription());
  auto b5 = other.ticket(AccountReplies::Resource::balance());
  EXPECT_EQ(c3.number, 3);
  EXPECT_EQ(b5.number, 5);
  other.apply(b5);
  // Order is judged per resource: ticket 3 passes after 5 because 5 was applied to the balance and
  // not to the catalogue.
  EXPECT_NO_THROW(other.apply(c3)) << "another resource";

  auto p = other.ticket(AccountReplies::Resource::profile(uuid(1)));
  EXPECT_NO_THROW(other.apply(other.ticket(AccountReplies::Resource::profile(uuid(2)))));
  EXPECT_NO_THROW(other.apply(p)) << "profiles of two servers are two resources";

  // This ticket has number 8, after 6 and 7 for the two profiles. Starting a generation empties
  // the applied table but keeps the counter, so the next ticket is 9 and numbers do not repeat.
  auto stale = other.ticket(AccountReplies::Resource::subscription());
  other.startGeneration();
  EXPECT_THROW(other.apply(stale), Cancelled) << "no entry in the new generation, yet stale";
  EXPECT_TRUE(other.applied.empty());
  EXPECT_EQ(other.ticket(AccountReplies::Resource::balance()).number, stale.number + 1) << "the counter runs on";
}

TEST(AccountRepliesGuard, ACancelledTaskAppliesNothing) {
  AccountReplies r;
  auto t = r.ticket(AccountReplies::Resource::catalogue());
  // The guard and the ticket are passed as arguments, so the coroutine does not depend on captures
  // of the lambda. The guard is held by pointer and must outlive the task, which finish() runs to
  // its end.
  auto body = [](AccountReplies* r, AccountReplies::Ticket t) -> tasks::Async<void> {
    r->apply(t);
    co_return;
  };
  auto task = tasks::spawn(body(&r, t));
  // The cancellation has to come before the body runs; otherwise apply would record the ticket and
  // the table would not be empty.
  task.cancel();
  EXPECT_THROW(finish(task), Cancelled);
  EXPECT_TRUE(r.applied.empty());
}

TEST(DownloadKeys, AllThreeFieldsMakeTheKey) {
  using ID = VPNController::DownloadID;
  ID a{"42/a/b", uuid(1), uuid(2)};
  ID sameAgain{"42/a/b", uuid(1), uuid(2)};
  ID newReplies{"42/a/b", uuid(1), uuid(3)};
  EXPECT_EQ(a, sameAgain);
  // Equal keys must hash alike, or the table lookup below would miss an entry that is there.
  // Different keys may collide, so only their inequality is tested.
  EXPECT_EQ(ID::Hash()(a), ID::Hash()(sameAgain));
  EXPECT_NE(a, newReplies);
  std::unordered_map<ID, int, ID::Hash> table{{a, 1}};
  EXPECT_EQ(table.count(newReplies), 0u);
  EXPECT_EQ(table.count(sameAgain), 1u);
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_NE(a, (ID{"42/a/c", uuid(1), uuid(2)}));
  EXPECT_NE(a, (ID{"42/a/b", uuid(9), uuid(2)}));
}

}  // namespace
}  // namespace nv::app
