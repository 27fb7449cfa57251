// The host's status over the scriptable fake connection and the real file secret store: the
// reports applied (every row of their table), the polling on the injected uptime, replies that
// do not count, the error of an unasked stop, and disconnecting.
#include <gtest/gtest.h>

#include "clients/linux/App/controller/automatic_testing.hpp"

namespace nv::app {
namespace {
using namespace testing;
using platform::FakeTunnelConnection;
using platform::VPNStatus;
using tasks::testing::finish;
using tasks::testing::runFor;
using tasks::testing::runUntil;
using Step = FakeTunnelConnection::Step;

// The expected texts are spelled out rather than taken from status_text or AccountIssue, so a
// change of wording in the controller shows up as a failing row.
const char* kLimit = "Достигнут лимит VPN-подключений.";
const char* kConflict = "Конфликт VPN-подключений.";
const char* kPaused = "Выход приостановил подключение. Проверьте профиль и журнал.";
const char* kNoServer = "Нет доступных серверов для автовыбора";
const char* kDevice = "Система завершила VPN с ошибкой. Подробности доступны в журнале.";

// Only the phase and the transport are set; the optional parts keep their defaults. An "online"
// report built here therefore has no ping, which the controller turns into
// TunnelPing::unavailable().
TunnelStatus report(std::string phase, std::string transport = "") {
  TunnelStatus s;
  s.phase = std::move(phase);
  s.transport = std::move(transport);
  return s;
}
// The callback sets the extra fields of a refusal. Called with no argument the std::function is
// empty and is skipped, which gives a bare "blocked" that reaches the last branches of
// applyProviderStatus.
TunnelStatus blocked(std::function<void(TunnelStatus&)> with = {}) {
  auto s = report("blocked");
  if (with) with(s);
  return s;
}
// Goes through the real encoder, so a polled reply is decoded by providerReply just as a host's
// would be.
Bytes encoded(const TunnelStatus& s) { return bytes(s.encode()); }

class ProviderStatus : public AutomaticFixture {
 public:
  // Fixed on server 1 with its profile loaded, the tunnel up.
  FakeTunnelConnection& fixedRunning() {
    // The session is copied out, given its server and assigned back whole. The profile is loaded
    // after that, so the selection it works from is already the fixed one.
    automaticSession({1, 2});
    auto s = *c->session();
    s.serverID = uuid(1);
    c->session = s;
    c->loadSelectedProfile();
    return up();
  }
  // Automatic: servers 1, 2 and 3, the race passed 1 and 2, 1 runs.
  FakeTunnelConnection& automaticRunning() {
    automaticSession({1, 2, 3});
    race({1, 2});
    return up();
  }
  // Leaves marks that a report must either replace or keep: "dialing" has to clear the transport
  // "h2" but leave the failure "before" alone, while "online" has to clear that failure.
  FakeTunnelConnection& up() {
    auto& fake = connected();
    c->phase = VPNPhase::connecting;
    c->failure = std::string("before");
    c->transport = std::string("h2");
    return fake;
  }
  // A recovery that started waits for a stop that never comes; a sign-out ends it.
  void endRecovery(FakeTunnelConnection& fake) {
    // The recovery is a spawned task, so it has to be seen running before the sign-out can end it.
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(runUntil([&] { return c->recoveryInProgress; }));
    c->signOut(false);
    // The clock is a manual one: a wait on it ends only when the test moves the time.
    h->clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runUntil([&] { return !c->recoveryInProgress; }));
    (void)fake;
  }
};

// Each row applies one report to a freshly started tunnel and compares the whole visible state.
// The order of the branches in applyProviderStatus matters here: 429 and 409 come first, then the
// reserve request, then the rejected key, then the general refusal.
TEST_F(ProviderStatus, ReportsApplied) {
  struct Row {
    const char* name;
    bool automatic;
    TunnelStatus status;
    VPNPhase phase;
    std::optional<std::string> transport;
    std::optional<TunnelPing> ping;
    std::optional<std::string> failure;
    // Set where the report ends the automatic attempt through failAutomatic. The three flags
    // default to false, so a row names them only when it expects one.
    bool automaticFailure = false;
    // Expects requestedStop at once, and a stop of the tunnel that arrives a little later.
    bool stopped = false;
    // Expects the rejected-key recovery to have started; such a row also has to end it before the
    // next one begins.
    bool recovery = false;
  } rows[] = {
      {"online over h3", false,
       [] {
         auto s = report("online", "h3");
         s.ping = TunnelPing::measured(23);
         return s;
       }(),
       VPNPhase::connected, "h3", TunnelPing::measured(23), std::nullopt},
      {"online, automatic", true, report("online", "h2"), VPNPhase::connected, "h2", TunnelPing::unavailable(),
       std::nullopt},
      {"online over h3-h2: no transport shown", false,
       [] {
         // Only exactly "h2" and "h3" are shown as a transport. The report still counts as online
         // and its ping is still taken over.
         auto s = report("online", "h3-h2");
         s.ping = TunnelPing::measuring();
         return s;
       }(),
       VPNPhase::connected, std::nullopt, TunnelPing::measuring(), std::nullopt},
      {"online without a transport or a ping", false, report("online", ""), VPNPhase::connected, std::nullopt,
       TunnelPing::unavailable(), std::nullopt},
      {"dialing", false, report("dialing", "h3"), VPNPhase::connecting, std::nullopt, std::nullopt, "before"},
      {"offline", false, report("offline"), VPNPhase::reconnecting, std::nullopt, std::nullopt, "before"},
      {"backoff", true, report("backoff"), VPNPhase::reconnecting, std::nullopt, std::nullopt, "before"},
      {"Online in another case", false, report("Online", "h3"), VPNPhase::reconnecting, std::nullopt, std::nullopt,
       "before"},
      {"429, fixed", false, blocked([](auto& s) { s.httpStatus = 429; }), VPNPhase::blocked, std::nullopt,
       std::nullopt, kLimit},
      {"409, fixed", false, blocked([](auto& s) { s.httpStatus = 409; }), VPNPhase::blocked, std::nullopt,
       std::nullopt, kConflict},
      {"429, automatic", true, blocked([](auto& s) { s.httpStatus = 429; }), VPNPhase::failed, std::nullopt,
       std::nullopt, kLimit, true, true},
      {"409, automatic", true, blocked([](auto& s) { s.httpStatus = 409; }), VPNPhase::failed, std::nullopt,
       std::nullopt, kConflict, true, true},
      {"can try next without a request, automatic", true, blocked([](auto& s) { s.canTryNext = true; }),
       VPNPhase::failed, std::nullopt, std::nullopt, kNoServer, true, true},
      {"can try next without a request, a rejected key", true,
       blocked([](auto& s) {
         // The reserve branch needs a request identifier, so this report falls through to the key
         // check. That check stands before the automatic failure, hence blocked with a recovery
         // instead of failed.
         s.canTryNext = true;
         s.keyRejected = true;
       }),
       VPNPhase::blocked, std::nullopt, std::nullopt, kPaused, false, false, true},
      {"can try next with a request, fixed", false,
       blocked([](auto& s) {
         // A reserve request means something in automatic mode only; with a fixed server the same
         // report ends as an ordinary refusal and no other server is tried.
         s.canTryNext = true;
         s.requestID = uuid(90);
       }),
       VPNPhase::blocked, std::nullopt, std::nullopt, kPaused},
      {"a rejected key, automatic", true, blocked([](auto& s) { s.keyRejected = true; }), VPNPhase::blocked,
       std::nullopt, std::nullopt, kPaused, false, false, true},
      {"a rejected key, fixed", false, blocked([](auto& s) { s.keyRejected = true; }), VPNPhase::blocked, std::nullopt,
       std::nullopt, kPaused, false, false, true},
      {"another refusal, fixed", false, blocked([](auto& s) { s.httpStatus = 403; }), VPNPhase::blocked, std::nullopt,
       std::nullopt, kPaused},
      {"another refusal, automatic", true, blocked(), VPNPhase::failed, std::nullopt, std::nullopt, kNoServer, true,
       true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The framework has already run SetUp once for the test body, so each row first tears that
    // state down and then builds its own. The last row is torn down by the framework.
    TearDown();
    SetUp();
    auto& fake = r.automatic ? automaticRunning() : fixedRunning();
    // A stop takes the fake to disconnecting and no further, so a recovery that waits for the
    // tunnel to go down stays waiting until endRecovery.
    fake.onStop({{std::chrono::seconds(0), VPNStatus::disconnecting}});
    // A second owner of the race: "online" resets c->selection, and the invalidated object could
    // not be looked at afterwards without this copy. It is null in rows that have no race.
    auto race = c->selection;
    // Applied directly, without a request or a reply, so none of the checks in providerReply play
    // a part in the result.
    c->applyProviderStatus(r.status);
    EXPECT_EQ(c->phase(), r.phase);
    EXPECT_EQ(c->transport(), r.transport);
    EXPECT_EQ(c->ping(), r.ping);
    EXPECT_EQ(c->failure(), r.failure);
    EXPECT_EQ(c->automaticFailure(), r.automaticFailure);
    EXPECT_EQ(c->requestedStop, r.stopped);
    // Can be checked without running anything, since the flag is set before the recovery task is
    // spawned.
    EXPECT_EQ(c->recoveryUsed, r.recovery);
    if (r.phase == VPNPhase::connected && race) {
      EXPECT_EQ(c->selection, nullptr) << "online drops the race";
      EXPECT_TRUE(race->invalidated());
    }
    if (r.stopped) {
      // The stop request reaches the connection later than the state change, so it is waited for
      // and not read at once.
      EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; }));
      EXPECT_EQ(c->resolvedServerID(), std::nullopt);
    }
    if (r.recovery) endRecovery(fake);
  }
}

TEST_F(ProviderStatus, TheReportOfAnAnsweredReserveRequest) {
  automaticRunning();
  // Stands for a reserve request that was answered already. While the host repeats identifier 11
  // its reports describe the situation before the switch, so an "online" must not be believed yet.
  c->retryRequestID = uuid(11);
  auto answered = report("online", "h3");
  answered.requestID = uuid(11);
  c->applyProviderStatus(answered);
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
  EXPECT_EQ(c->transport(), "h2") << "not even the transport changes";
  // The identifier stays in place, so further repeats of the same report are ignored too.
  EXPECT_EQ(c->retryRequestID, uuid(11));
  EXPECT_NE(c->selection, nullptr);

  // The next report without it clears the request and is applied.
  c->applyProviderStatus(report("online", "h3"));
  // A report without an identifier does not equal 11: applyProviderStatus resets the stored one
  // first and then handles the report as usual.
  EXPECT_EQ(c->retryRequestID, std::nullopt);
  EXPECT_EQ(c->phase(), VPNPhase::connected);
  EXPECT_EQ(c->transport(), "h3");
}

TEST_F(ProviderStatus, AReserveRequest) {
  auto& fake = automaticRunning();
  // Server 1 runs and the race also passed 2, so 2 is the reserve this request should get.
  auto ask = blocked([](auto& s) {
    s.canTryNext = true;
    s.requestID = uuid(60);
  });
  c->applyProviderStatus(ask);
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
  EXPECT_EQ(c->resolvedServerID(), uuid(2));
  // Remembered so that reports still carrying request 60 are skipped until the host has moved on.
  EXPECT_EQ(c->retryRequestID, uuid(60));
  EXPECT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));

  // Asked again with nothing left and the race over: the attempt ends.
  c->applyProviderStatus(report("dialing"));
  // With the race over no further server can pass, and reserve 2 is used up. retryAutomatic then
  // returns false and applyProviderStatus ends the attempt with failAutomatic.
  raceOver();
  c->applyProviderStatus(blocked([](auto& s) {
    s.canTryNext = true;
    s.requestID = uuid(61);
  }));
  EXPECT_EQ(c->phase(), VPNPhase::failed);
  EXPECT_EQ(c->failure(), kNoServer);
  EXPECT_TRUE(c->automaticFailure());
}

TEST_F(ProviderStatus, TheServerTheHostUses) {
  struct Row {
    const char* name;
    std::function<void(ProviderStatus&)> setUp;
    // The server named in the report. It differs from the running server 1 in each row, otherwise
    // the check would be skipped.
    UUID resolved;
    // True if the target should move to that server; false if the tunnel should be stopped
    // instead.
    bool follows;
  } rows[] = {
      {"another server of the race, stored", [](ProviderStatus&) {}, uuid(2), true},
      {"a server the catalogue does not list", [](ProviderStatus&) {}, uuid(9), false},
      {"a server the catalogue marks not eligible",
       [](ProviderStatus& t) {
         // The list is copied, changed and assigned back. Entry 1 is server 2, which had passed
         // the race before it lost its eligibility.
         auto list = t.c->servers();
         list[1].autoEligible = false;
         t.c->servers = list;
       },
       uuid(2), false},
      {"a server without a stored profile",
       [](ProviderStatus& t) { t.h->vault->discardPaid(scope(2)); }, uuid(2), false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto& fake = automaticRunning();
    // Runs once the tunnel is up, so the catalogue or the vault changes under a running attempt
    // and not before it.
    r.setUp(*this);
    auto online = report("online", "h3");
    online.resolvedID = r.resolved;
    c->applyProviderStatus(online);
    if (r.follows) {
      EXPECT_EQ(c->resolvedServerID(), r.resolved);
      // The scope and the profile have to move together with the server: a recovery or a reconnect
      // would otherwise work with the credentials of server 1.
      EXPECT_EQ(c->selectedScope, scope(2));
      EXPECT_EQ(c->profile()->envelope(), paidProfile(2).envelope());
      EXPECT_EQ(c->phase(), VPNPhase::connected);
      // Gives an unwanted stop time to arrive before its absence is checked.
      runFor(10ms);
      EXPECT_EQ(fake.stops(), 0);
    } else {
      EXPECT_NE(c->phase(), VPNPhase::connected) << "stopped even when online";
      // In the row without a stored profile the target had already been set to server 2 when
      // loading failed, so this also holds that the stop clears it again.
      EXPECT_EQ(c->resolvedServerID(), std::nullopt);
      EXPECT_TRUE(c->requestedStop);
      // These cases go through stopForAccount and not failAutomatic, so they do not count as a
      // failed automatic choice.
      EXPECT_FALSE(c->automaticFailure());
      EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; }));
    }
  }
}

TEST_F(ProviderStatus, OneRecoveryPerAttempt) {
  struct Row {
    const char* name;
    // Each row that starts nothing breaks one of the conditions for a recovery: no scope, flag
    // already used, busy, or a stop already requested.
    std::function<void(ProviderStatus&)> setUp;
    bool starts;
  } rows[] = {
      {"a paid profile", [](ProviderStatus&) {}, true},
      {"busy", [](ProviderStatus& t) { t.c->busy = true; }, false},
      {"a stop was asked for", [](ProviderStatus& t) { t.c->requestedStop = true; }, false},
      {"an imported profile",
       [](ProviderStatus& t) {
         auto s = *t.c->session();
         s.manual = true;
         t.c->session = s;
         // The recovery condition looks at selectedScope, not at the manual flag, so the scope has
         // to be emptied along with the session change.
         t.c->selectedScope.reset();
       },
       false},
      {"used already in this attempt", [](ProviderStatus& t) { t.c->recoveryUsed = true; }, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto& fake = fixedRunning();
    fake.onStop({{std::chrono::seconds(0), VPNStatus::disconnecting}});
    r.setUp(*this);
    // Kept from before the report: in the "busy" row the value is true already, and a report that
    // starts nothing must leave it as it was.
    bool busy = c->busy();
    bool usedBefore = c->recoveryUsed;
    c->applyProviderStatus(blocked([](auto& s) { s.keyRejected = true; }));
    // In the "used already" row this is true || false, so the flag stays set; in the "busy" row it
    // is false || false, so the recovery is still available to a later report.
    EXPECT_EQ(c->recoveryUsed, usedBefore || r.starts) << "set only when one starts";
    EXPECT_EQ(c->phase(), VPNPhase::blocked);
    EXPECT_EQ(c->failure(), kPaused);
    runFor(10ms);
    EXPECT_EQ(c->recoveryInProgress, r.starts);
    if (!r.starts) {
      EXPECT_EQ(c->busy(), busy);
      EXPECT_EQ(fake.stops(), 0);
      continue;
    }
    // A second report of the same attempt only sets the text again.
    c->applyProviderStatus(blocked([](auto& s) { s.keyRejected = true; }));
    // The flag is set by now, so the second report skips the recovery and goes straight to the
    // phase and the text.
    EXPECT_EQ(c->failure(), kPaused);
    endRecovery(fake);
    EXPECT_GE(fake.stops(), 1);
  }
}

// ---- Polling ----------------------------------------------------------------------------

class Polling : public ProviderStatus {
 public:
  FakeTunnelConnection& polled() {
    auto& fake = fixedRunning();
    // The reply is read from the member at the moment the fake is asked, so a test may set it
    // after this call.
    fake.setReplier([this](const Bytes&) { return answer; });
    return fake;
  }
  // Empty means the host replies without data, which differs from a reply of zero bytes.
  std::optional<Bytes> answer;
};

TEST_F(Polling, ASilentHostShowsReconnectingAfterFiveSeconds) {
  auto& fake = polled();
  // The request stays unanswered, so nothing refreshes lastStatusAt during the test.
  fake.hold();
  c->phase = VPNPhase::connected;
  c->transport = std::string("h3");
  c->ping = TunnelPing::measured(40);
  c->lastStatusAt = 100;
  // 105 - 100 is 5.0, and the silence check asks for more than 5, so the tunnel still counts as
  // connected. At 105.01 the difference is 5.01 and the phase changes.
  h->uptime(105);
  c->fetchProviderState(c->manager->connection);
  EXPECT_EQ(c->phase(), VPNPhase::connected) << "5.0 s exactly";
  EXPECT_EQ(c->transport(), "h3");
  h->uptime(105.01);
  c->fetchProviderState(c->manager->connection);
  EXPECT_EQ(c->phase(), VPNPhase::reconnecting) << "also while a request is in flight";
  EXPECT_EQ(c->transport(), std::nullopt);
  // fetchProviderState itself clears only the transport; the ping of 40 has to go as well once the
  // phase leaves connected.
  EXPECT_EQ(c->ping(), std::nullopt);
  // The second call found a request 0.01 s old and returned after the silence check, so only the
  // first call sent anything.
  EXPECT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
  EXPECT_EQ(fake.sent()[0], bytes("status-v1"));
}

TEST_F(Polling, OneRequestAtATimeUntilItIsFiveSecondsOld) {
  auto& fake = polled();
  // Replies are kept back and given out by index, which lets the test answer the requests
  // separately.
  fake.keep();
  h->uptime(200);
  c->fetchProviderState(c->manager->connection);
  ASSERT_TRUE(c->pendingStatusID);
  auto first = *c->pendingStatusID;
  // 4.9 s after the first request, which is under the limit, so no second one is sent and the
  // identifier stays.
  h->uptime(204.9);
  c->fetchProviderState(c->manager->connection);
  EXPECT_EQ(c->pendingStatusID, first);
  // Sending happens through hostCalls(), after fetchProviderState has returned. Waiting here makes
  // sure that index 0 is the first request.
  ASSERT_TRUE(runUntil([&] { return fake.kept() == 1; }));
  // Exactly 5 s is enough to abandon a request, because the guard holds only below 5. The silence
  // check differs: it needs more than 5.
  h->uptime(205);
  c->fetchProviderState(c->manager->connection);
  ASSERT_TRUE(c->pendingStatusID);
  EXPECT_NE(*c->pendingStatusID, first) << "a new identifier";
  EXPECT_EQ(c->pendingSince, 205);
  ASSERT_TRUE(runUntil([&] { return fake.kept() == 2; }));

  // The old request's reply is ignored, and leaves the new request pending.
  h->uptime(205.5);
  // Carries the first identifier, which no longer equals pendingStatusID, so providerReply returns
  // before it touches anything.
  ASSERT_TRUE(fake.answer(0, encoded(report("online", "h3"))));
  runFor(20ms);
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
  EXPECT_EQ(c->lastStatusAt, 0);
  EXPECT_TRUE(c->pendingStatusID);
  // The new one counts.
  ASSERT_TRUE(fake.answer(1, encoded(report("online", "h3"))));
  ASSERT_TRUE(runUntil([&] { return c->phase() == VPNPhase::connected; }));
  EXPECT_EQ(c->pendingStatusID, std::nullopt);
  // The time is taken when the reply is handled, 205.5, and not when its request was sent, 205.
  EXPECT_EQ(c->lastStatusAt, 205.5);
}

TEST_F(Polling, RepliesThatDoNotCount) {
  struct Row {
    const char* name;
    // What happens between sending the request and receiving its reply.
    std::function<void(ProviderStatus&, FakeTunnelConnection&)> meanwhile;
    // Whether the reply counts as a sign of life, that is, whether lastStatusAt moves, even if the
    // report is not applied.
    bool refreshes;
    VPNPhase phase;
  } rows[] = {
      {"after a switch to another configuration",
       [](ProviderStatus& t, FakeTunnelConnection&) {
         t.c->manager->connection = std::make_shared<FakeTunnelConnection>();
       },
       false, VPNPhase::connecting},
      {"while disconnecting", [](ProviderStatus& t, FakeTunnelConnection&) { t.c->phase = VPNPhase::disconnecting; },
       false, VPNPhase::disconnecting},
      {"while the system connects", [](ProviderStatus&, FakeTunnelConnection& f) { f.setStatus(VPNStatus::connecting); },
       false, VPNPhase::connecting},
      {"online while the system reasserts",
       [](ProviderStatus&, FakeTunnelConnection& f) { f.setStatus(VPNStatus::reasserting); }, true,
       VPNPhase::connecting},
      {"applied", [](ProviderStatus&, FakeTunnelConnection&) {}, true, VPNPhase::connected},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto& fake = fixedRunning();
    fake.setReplier([](const Bytes&) { return std::optional<Bytes>(encoded(report("online", "h3"))); });
    fake.hold();
    h->uptime(400);
    // A mark that cannot be mistaken for the refreshed value 401. It is far in the past, but the
    // silence check looks only at a connected tunnel and the phase here is connecting.
    c->lastStatusAt = 1;
    c->fetchProviderState(c->manager->connection);
    ASSERT_TRUE(runUntil([&] { return fake.waiting() == 1; }));
    // Without the notification a status change in the row does not make the controller sync by
    // itself, so the final phase comes from the reply alone.
    auto notify = std::exchange(fake.onStatus, nullptr);
    r.meanwhile(*this, fake);
    h->uptime(401);
    fake.release();
    // Holds in each row, because the identifier is reset before the connection, the phase and the
    // status are looked at.
    ASSERT_TRUE(runUntil([&] { return c->pendingStatusID == std::nullopt; })) << "a matching reply ends its request";
    runFor(10ms);
    EXPECT_EQ(c->phase(), r.phase);
    // The reasserting row gets 401 with an unchanged phase: the time is stored after decoding but
    // before the "online" report is set aside.
    EXPECT_EQ(c->lastStatusAt, r.refreshes ? 401 : 1);
    fake.onStatus = std::move(notify);
  }
}

TEST_F(Polling, BadRepliesAreDropped) {
  std::string mib(1048576, 'x');
  struct Row {
    const char* name;
    // No data makes providerReply return before decoding; empty data does reach the decoder and is
    // rejected there.
    std::optional<Bytes> reply;
  } rows[] = {
      {"not JSON", bytes("online")},
      {"no transport", bytes(R"({"phase":"online"})")},
      {"a ping with two keys", bytes(R"({"phase":"online","transport":"h3","ping":{"measured":{"_0":5},"unavailable":{}}})")},
      {"a ping with none", bytes(R"({"phase":"online","transport":"h3","ping":{}})")},
      {"a phase that is no text", bytes(R"({"phase":1,"transport":"h3"})")},
      {"an HTTP status that is text", bytes(R"({"phase":"blocked","transport":"","httpStatus":"429"})")},
      {"a flag that is text", bytes(R"({"phase":"blocked","transport":"","keyRejected":"true"})")},
      {"a bad identifier", bytes(R"({"phase":"online","transport":"h3","resolvedID":"not-a-uuid"})")},
      {"a measured ping without its value", bytes(R"({"phase":"online","transport":"h3","ping":{"measured":{}}})")},
      {"1 MiB", bytes(mib)},
      {"empty", Bytes{}},
      {"no data", std::nullopt},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto& fake = polled();
    answer = r.reply;
    h->uptime(500);
    // A mark: if it is still 3 at the end, the reply was not taken as a sign of life.
    c->lastStatusAt = 3;
    c->fetchProviderState(c->manager->connection);
    // Waits for the pending identifier to be cleared too: a reply that cannot be read still ends
    // its request, so the next heartbeat may ask again.
    ASSERT_TRUE(runUntil([&] { return fake.sent().size() == 1 && fake.waiting() == 0 && !c->pendingStatusID; }));
    runFor(5ms);
    EXPECT_EQ(c->phase(), VPNPhase::connecting);
    EXPECT_EQ(c->failure(), "before");
    // A decoding error returns before the time is stored, so a connected host that sends only
    // unreadable replies shows as reconnecting after five seconds, like a silent one.
    EXPECT_EQ(c->lastStatusAt, 3) << "not refreshed";
  }
}

TEST_F(Polling, AFailedSendIsForgottenAndTriedAtTheNextTick) {
  auto& fake = polled();
  answer = encoded(report("online", "h3"));
  fake.failSends = 1;
  h->clock->advance(std::chrono::seconds(1));  // a heartbeat
  // The failed send clears its own identifier. Only one second passes until the next heartbeat, so
  // with the identifier left in place the five-second guard would hold the retry back.
  ASSERT_TRUE(runUntil([&] { return fake.failSends == 0 && !c->pendingStatusID; }));
  EXPECT_TRUE(fake.sent().empty());
  h->clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil([&] { return c->phase() == VPNPhase::connected; }));
  EXPECT_EQ(fake.sent().size(), 1u);
}

TEST_F(Polling, AReplyAfterTheControllerIsGoneDoesNothing) {
  auto& fake = polled();
  answer = encoded(report("online", "h3"));
  fake.hold();
  c->fetchProviderState(c->manager->connection);
  ASSERT_TRUE(runUntil([&] { return fake.waiting() == 1; }));
  // Keeps the connection alive after the controller is destroyed; the reference to the fake is
  // still used below.
  auto keep = c->manager->connection;
  // The callbacks hold the controller weakly, so their lock() fails from here on and the reply has
  // nowhere to go.
  c.reset();
  fake.release();
  ASSERT_TRUE(runUntil([&] { return fake.waiting() == 0; }));
  // Lets the callback posted to the main thread run. No state is left to compare; the test holds
  // if this ends without a crash.
  runFor(20ms);
}

// ---- A stop nobody here asked for -------------------------------------------------------

TEST_F(ProviderStatus, AnUnaskedStopWithAnError) {
  struct Row {
    const char* name;
    bool requestedStop;
    std::optional<platform::DisconnectError> error;
    VPNPhase phase;
    // How often the system is asked for the error of the stop. A stop requested here must not ask
    // at all, even if an error is there.
    int asked;
  } rows[] = {
      {"an error", false, platform::DisconnectError{"neravel.tunnel", "engine", "ended"}, VPNPhase::failed, 1},
      {"no error", false, std::nullopt, VPNPhase::disconnected, 1},
      {"our own stop", true, platform::DisconnectError{"neravel.tunnel", "engine", "ended"}, VPNPhase::disconnected, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto& fake = fixedRunning();
    // Removes the "before" left by up(), so that a failure text at the end can only come from the
    // stop.
    c->failure = std::nullopt;
    fake.setLastError(r.error);
    c->requestedStop = r.requestedStop;
    // The controller syncs once while the tunnel is still up, so the drop below is a change from a
    // state it has already seen.
    c->syncStatus();
    fake.setStatus(VPNStatus::disconnected);  // the notification syncs
    // The error arrives after the phase has already become disconnected, so both the count and the
    // final phase are waited for.
    ASSERT_TRUE(runUntil([&] { return fake.lastErrorAsks() == r.asked && c->phase() == r.phase; }));
    runFor(20ms);
    EXPECT_EQ(fake.lastErrorAsks(), r.asked);
    EXPECT_EQ(c->phase(), r.phase);
    if (r.phase == VPNPhase::failed) {
      EXPECT_EQ(c->failure(), kDevice);
      // Compares the whole journal, so a second record for the same stop would fail as well.
      EXPECT_EQ(h->journal, (std::vector<Recorded>{{"ui_command", {{"phase", "failed"}, {"result", "device"}}}}));
    } else {
      EXPECT_EQ(c->failure(), std::nullopt);
      EXPECT_TRUE(h->journal.empty());
    }
  }
}

TEST_F(ProviderStatus, ALateDisconnectErrorAfterANewAttemptBegan) {
  const platform::DisconnectError error{"d", "c", "m"};
  struct Row {
    const char* name;
    // Changes one thing between the stop and the late error, so that each later row trips a single
    // guard of lastDisconnectError.
    std::function<void(VPNController&, FakeTunnelConnection&)> meanwhile;
    bool fails;
  } rows[] = {
      {"still down and idle", [](VPNController&, FakeTunnelConnection&) {}, true},
      {"a new attempt is busy", [](VPNController& c, FakeTunnelConnection&) { c.busy = true; }, false},
      {"the phase moved on", [](VPNController& c, FakeTunnelConnection&) { c.phase = VPNPhase::connecting; }, false},
      {"the tunnel is up again", [](VPNController&, FakeTunnelConnection& f) { f.setStatus(VPNStatus::connecting); }, false},
      {"another configuration is held",
       [](VPNController& c, FakeTunnelConnection&) { c.manager->connection = std::make_shared<FakeTunnelConnection>(); },
       false},
      {"no configuration held", [](VPNController& c, FakeTunnelConnection&) { c.manager.reset(); }, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto& fake = h->hold(*c, VPNStatus::disconnected);
    // The connection the error belongs to. It is held separately because some rows replace or drop
    // the one in the manager, and it keeps the fake alive for them.
    auto connection = c->manager->connection;
    auto notify = std::exchange(fake.onStatus, nullptr);
    r.meanwhile(*c, fake);
    // Read after the row's change, since one of the rows moves the phase itself.
    VPNPhase before = c->phase();
    c->lastDisconnectError(connection, error);
    EXPECT_EQ(c->phase() == VPNPhase::failed, r.fails);
    if (!r.fails) {
      EXPECT_EQ(c->phase(), before);
      EXPECT_EQ(c->failure(), std::nullopt);
      EXPECT_TRUE(h->journal.empty());
    }
    fake.onStatus = std::move(notify);
  }
}

// ---- Disconnecting ------------------------------------------------------------------------

TEST_F(ProviderStatus, DisconnectingARunningAutomaticTunnel) {
  auto& fake = automaticRunning();
  // The stop brings no status change of its own here; the test plays disconnecting and
  // disconnected by hand further down.
  fake.afterStop = std::nullopt;
  c->applyProviderStatus(report("online", "h3"));
  // A race that still collects reserves, as right after the start.
  c->selection = race({1, 2});
  // Needed to check that the cancelled race is the same object the controller still holds after
  // disconnect().
  auto collecting = c->selection;
  fake.setReplier([](const Bytes&) {
    auto ask = blocked([](auto& s) {
      s.canTryNext = true;
      s.requestID = uuid(77);
    });
    return std::optional<Bytes>(encoded(ask));
  });
  fake.hold();
  // The status request is on its way before disconnect() is called, so its reply comes back in the
  // middle of disconnecting.
  h->uptime(10);
  c->fetchProviderState(c->manager->connection);
  ASSERT_TRUE(runUntil([&] { return fake.waiting() == 1; }));

  finish(tasks::spawn(c->disconnect()));
  EXPECT_TRUE(c->requestedStop);
  EXPECT_EQ(c->phase(), VPNPhase::disconnecting);
  EXPECT_TRUE(collecting->invalidated()) << "the selection is cancelled";
  EXPECT_EQ(c->selection, collecting) << "and kept until the automatic state is reset";
  EXPECT_FALSE(c->retryAutomatic(uuid(77))) << "a reserve request before the tunnel is down is refused";
  fake.release();  // the host's reserve request comes while disconnecting: ignored
  // The identifier matches, so the reply still ends its request; the disconnecting phase then
  // keeps its content from being applied.
  ASSERT_TRUE(runUntil([&] { return fake.waiting() == 0 && !c->pendingStatusID; }));
  EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; }));
  runFor(10ms);
  // The one message is the status request itself; an accepted reserve would have added a second.
  EXPECT_EQ(fake.sent().size(), 1u) << "no retry message";
  EXPECT_EQ(c->phase(), VPNPhase::disconnecting);

  fake.setStatus(VPNStatus::disconnecting);
  fake.setStatus(VPNStatus::disconnected);
  ASSERT_TRUE(runUntil([&] { return c->phase() == VPNPhase::disconnected; }));
  runFor(20ms);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected) << "never failed";
  EXPECT_EQ(c->failure(), std::nullopt);
  // The stop was requested here, so the system is not asked for an error and the phase has no way
  // to turn into failed.
  EXPECT_EQ(fake.lastErrorAsks(), 0);
  EXPECT_EQ(c->resolvedServerID(), std::nullopt);
  EXPECT_EQ(h->journal, (std::vector<Recorded>{{"ui_command", {{"kind", "disconnect"}, {"phase", "requested"}}}}));
}

TEST_F(ProviderStatus, DisconnectDoesNothing) {
  struct Row {
    const char* name;
    std::function<void(ProviderStatus&)> setUp;
  } rows[] = {
      {"busy without an attempt",
       [](ProviderStatus& t) {
         t.fixedRunning();
         t.c->busy = true;
       }},
      {"no configuration", [](ProviderStatus& t) { t.automaticSession({1}); }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    r.setUp(*this);
    // Set by hand in both rows, even without a configuration, so that any move to disconnecting
    // would be visible.
    c->phase = VPNPhase::connected;
    finish(tasks::spawn(c->disconnect()));
    runFor(10ms);
    EXPECT_FALSE(c->requestedStop);
    EXPECT_EQ(c->phase(), VPNPhase::connected);
    // Only the first row holds a configuration whose stops can be counted.
    if (c->manager) {
      EXPECT_EQ(static_cast<FakeTunnelConnection&>(*c->manager->connection).stops(), 0);
    }
    EXPECT_TRUE(h->journal.empty());
  }
}

TEST_F(ProviderStatus, DisconnectWhilePreparingCancelsTheAttempt) {
  auto& fake = h->hold(*c, VPNStatus::connecting);
  fake.afterStop = std::nullopt;
  // The clock is a parameter and not a capture: parameters are copied into the coroutine's frame,
  // while captures live in the lambda object and are not kept by a suspended coroutine.
  auto attempt = [](std::shared_ptr<tasks::ManualClock> clock) -> tasks::Async<void> {
    // Nobody advances the clock in this test, so the attempt can end only by being cancelled.
    co_await tasks::sleepFor(clock, std::chrono::hours(1));
  };
  // An attempt in progress is a task together with the busy flag. With the flag alone disconnect()
  // does nothing, as the "busy without an attempt" row shows.
  c->connectionTask = tasks::spawn(attempt(h->clock));
  c->busy = true;
  finish(tasks::spawn(c->disconnect()));
  EXPECT_THROW(finish(c->connectionTask), Cancelled);
  EXPECT_EQ(c->failure(), std::nullopt);
  EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; })) << "the tunnel had started";
  EXPECT_TRUE(h->journal.empty()) << "no stop line of its own";
}

// The connect attempt waits in a race that passes nothing yet.
class Cancelling : public ProviderStatus {
 public:
  tasks::Task<void> connecting() {
    automaticSession({1, 2});
    c->catalogTicket = 0;
    script = std::make_shared<RaceScript>();
    // Replaces the factory before connect() runs, so that the attempt gets the scripted race. The
    // script is shared with the test, which can then see how far the race has come.
    c->makeSelection = [s = script] { return scriptedRace(s); };
    auto attempt = tasks::spawn(c->connect());
    // The first batch has been handed out and nothing answers it, so the attempt is now suspended
    // inside the race, the point at which both tests cancel it.
    EXPECT_TRUE(runUntil([&] { return c->selection && script->batches.size() == 1; }));
    EXPECT_TRUE(c->busy());
    EXPECT_TRUE(c->connectionTask);
    return attempt;
  }
  // Both ways of cancelling have to leave the same idle state: no task, no race, no failure text,
  // and a phase that allows a new attempt.
  void expectCancelled() {
    EXPECT_FALSE(c->busy());
    EXPECT_FALSE(c->connectionTask);
    EXPECT_EQ(c->selection, nullptr);
    EXPECT_EQ(c->phase(), VPNPhase::disconnected);
    EXPECT_EQ(c->failure(), std::nullopt);
    EXPECT_FALSE(c->automaticFailure());
    // Records without a "kind" are compared as an empty text, so only a real disconnect line fails
    // here.
    for (const auto& r : h->journal) EXPECT_NE(r.fields.count("kind") ? r.fields.at("kind") : "", "disconnect");
  }
};

TEST_F(Cancelling, CancellingTheCallerOfConnectCancelsTheAttempt) {
  auto attempt = connecting();
  // Cancels the task that runs connect(), not connectionTask itself; the inner attempt has to end
  // with it.
  attempt.cancel();
  EXPECT_THROW(finish(attempt), Cancelled);
  expectCancelled();
}

TEST_F(Cancelling, DisconnectWhileTheRaceChoosesAServer) {
  auto attempt = connecting();
  finish(tasks::spawn(c->disconnect()));
  // The caller of connect() sees Cancelled although it was not cancelled itself: disconnect()
  // ended the attempt it was waiting for.
  EXPECT_THROW(finish(attempt), Cancelled);
  expectCancelled();
}

}  // namespace
}  // namespace nv::app
