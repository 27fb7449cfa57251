// The switch to a reserve server over a scripted race and a fake connection: which reserve
// goes, what the host's replies do, and when nothing is sent.
#include <gtest/gtest.h>

#include "clients/linux/App/controller/automatic_testing.hpp"

namespace nv::app {
namespace {
using namespace testing;
using platform::VPNStatus;
using tasks::testing::runFor;
using tasks::testing::runUntil;

// Text retryReply passes to failAutomatic. It is compared literally in expectFailed, so a new
// wording of the noAutomaticServer issue has to be changed here too.
const char* kNoServer = "Нет доступных серверов для автовыбора";

class ReserveSwitch : public AutomaticFixture {
 protected:
  // Automatic over servers 1, 2, 3, all passing in that order; 1 won and runs.
  platform::FakeTunnelConnection& running() {
    automaticSession({1, 2, 3});
    race({1, 2, 3});
    auto& fake = connected();
    // Set by hand so that a later change to failed, or none at all, can be told apart.
    c->phase = VPNPhase::connecting;
    return fake;
  }
  // The server a sent retry message moves the tunnel to.
  static UUID target(const Bytes& message) { return AutomaticBinding::decode(text(std::get<Bytes>(decodeOptions(message).at(TunnelStatus::automatic)))).id; }

  // The attempt ended: failed with the text, tunnel stopped as our own stop.
  void expectFailed(platform::FakeTunnelConnection& fake) {
    EXPECT_EQ(c->phase(), VPNPhase::failed);
    EXPECT_EQ(c->failure(), kNoServer);
    EXPECT_TRUE(c->automaticFailure());
    EXPECT_TRUE(c->requestedStop);
    EXPECT_EQ(c->selection, nullptr);
    EXPECT_EQ(c->resolvedServerID(), std::nullopt);
    EXPECT_EQ(c->retryRequestID, std::nullopt);
    EXPECT_EQ(c->pendingStatusID, std::nullopt);
    // failAutomatic sets the phase and failure before it calls stopTunnel, and the stop may reach
    // the fake later, so the count is waited for instead of read at once.
    EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; }));
  }
};

TEST_F(ReserveSwitch, TheNextReadyReserveIsSentAndBecomesTheTarget) {
  auto& fake = running();
  // The reply is held back so that the checks below see the state retryAutomatic itself leaves,
  // before retryReply could end the attempt.
  fake.hold();
  ASSERT_TRUE(c->retryAutomatic(uuid(60)));
  EXPECT_EQ(c->retryRequestID, uuid(60));
  // The target moves before the message goes out: the start options are built from the reserve
  // that resolve has just accepted, so server, scope and profile must already be those of server
  // 2.
  EXPECT_EQ(c->resolvedServerID(), uuid(2));
  EXPECT_EQ(c->selectedScope, scope(2));
  EXPECT_EQ(c->profile()->envelope(), paidProfile(2).envelope());
  ASSERT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
  EXPECT_EQ(target(fake.sent()[0]), uuid(2));
}

TEST_F(ReserveSwitch, AReserveThatNoLongerResolvesIsPassedOver) {
  auto& fake = running();
  // Server 2's stored profile was replaced after the race: it no longer matches its candidate.
  h->vault->savePaid(paidProfile(12), scope(2));
  // One call does it all: resolve throws for server 2, the loop catches that and takes the next
  // reserve, server 3. The host therefore sees a single message.
  ASSERT_TRUE(c->retryAutomatic(uuid(60)));
  EXPECT_EQ(c->resolvedServerID(), uuid(3));
  ASSERT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
  EXPECT_EQ(target(fake.sent()[0]), uuid(3));
}

TEST_F(ReserveSwitch, NoReserveReady) {
  // Only the winner passed: while the window is open more may come, and nothing is sent.
  automaticSession({1, 2});
  race({1});
  auto& fake = connected();
  // True here means "ask again", not "sent": there is no reserve but the race is still collecting.
  // The request is not recorded and server 1 stays the target.
  EXPECT_TRUE(c->retryAutomatic(uuid(61)));
  EXPECT_EQ(c->retryRequestID, std::nullopt);
  EXPECT_EQ(c->resolvedServerID(), uuid(1));
  // Server 2 passes late, inside the window: the same request can use it.
  script->receivers[0](uuid(2));
  EXPECT_TRUE(c->retryAutomatic(uuid(61)));
  ASSERT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
  EXPECT_EQ(target(fake.sent()[0]), uuid(2));

  // The window closes with nothing left: the attempt cannot go on.
  raceOver();
  // Server 2 was used up by the previous call and the race no longer collects, so the result turns
  // from true to false.
  EXPECT_FALSE(c->retryAutomatic(uuid(62)));
  // Messages leave through hostCalls, not in the call itself, so a wrongly sent one needs a moment
  // to show up before the count is read.
  runFor(10ms);
  EXPECT_EQ(fake.sent().size(), 1u);
}

// Only the exact two bytes "ok" accept the switch. "ok" with a line end has three bytes and is
// refused like an empty or absent reply, and a refused reply ends the whole attempt; the next
// reserve is not tried.
TEST_F(ReserveSwitch, TheHostsReply) {
  struct Row {
    const char* name;
    std::optional<Bytes> reply;
    bool accepted;
  } rows[] = {
      {"ok", bytes("ok"), true},
      {"OK", bytes("OK"), false},
      {"empty", Bytes{}, false},
      {"ok and a line end", bytes("ok\n"), false},
      {"no data", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one test body, so the fixture is rebuilt by hand; otherwise a failed phase or
    // a recorded stop would carry over into the next row.
    TearDown();
    SetUp();
    auto& fake = running();
    auto answer = r.reply;
    fake.setReplier([answer](const Bytes&) { return answer; });
    ASSERT_TRUE(c->retryAutomatic(uuid(60)));
    if (r.accepted) {
      // An accepted reply changes nothing that could be waited for, so the test gives it time to
      // arrive and then checks that the state stayed as it was.
      runFor(50ms);
      EXPECT_EQ(c->retryRequestID, uuid(60)) << "kept until a report carries another request";
      EXPECT_EQ(c->phase(), VPNPhase::connecting);
      EXPECT_EQ(c->resolvedServerID(), uuid(2));
      EXPECT_FALSE(c->requestedStop);
      EXPECT_EQ(fake.stops(), 0);
    } else {
      ASSERT_TRUE(runUntil([&] { return c->phase() == VPNPhase::failed; }));
      expectFailed(fake);
    }
  }
}

// Each row trips one of the guards in retryReply while the reply is under way. The reply is "no",
// which would end the attempt if it got past them, so an unchanged state shows that the guard
// held.
TEST_F(ReserveSwitch, RepliesThatComeTooLateChangeNothing) {
  struct Row {
    const char* name;
    std::function<void(VPNController&)> meanwhile;
  } rows[] = {
      {"after a disconnect", [](VPNController& c) { c.requestedStop = true; }},
      {"after a new selection", [](VPNController& c) { c.selection = AutomaticSelection::make(7, nullptr); }},
      {"after the automatic state was reset", [](VPNController& c) { c.resetAutomatic(); }},
      {"after a switch to another configuration",
       [](VPNController& c) { c.manager->connection = std::make_shared<platform::FakeTunnelConnection>(); }},
      {"after a newer request", [](VPNController& c) { c.retryRequestID = uuid(70); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto& fake = running();
    fake.setReplier([](const Bytes&) { return bytes("no"); });
    fake.hold();
    ASSERT_TRUE(c->retryAutomatic(uuid(60)));
    // The message must be with the host before the change is made; otherwise the row would not
    // test a late reply.
    ASSERT_TRUE(runUntil([&] { return fake.waiting() == 1; }));
    r.meanwhile(*c);
    // Read after the change, since the change may itself touch the phase; only the reply's effect
    // is of interest.
    auto phase = c->phase();
    fake.release();
    ASSERT_TRUE(runUntil([&] { return fake.waiting() == 0; }));
    // An empty waiting count says only that the fake let the reply go. It still has to hop through
    // onMain before retryReply sees it.
    runFor(30ms);
    EXPECT_EQ(c->phase(), phase);
    EXPECT_EQ(c->failure(), std::nullopt);
    EXPECT_FALSE(c->automaticFailure());
    EXPECT_EQ(fake.stops(), 0);
  }
}

TEST_F(ReserveSwitch, AFailedSendEndsTheAttempt) {
  auto& fake = running();
  fake.failSend = true;
  // Still true: the send runs later in hostCalls, so its failure cannot be returned here. It
  // reaches retryReply as an absent reply and ends the attempt there.
  ASSERT_TRUE(c->retryAutomatic(uuid(60)));
  ASSERT_TRUE(runUntil([&] { return c->phase() == VPNPhase::failed; }));
  expectFailed(fake);
}

// Each row breaks one condition of the check at the top of retryAutomatic. That check comes before
// a reserve is taken, so the result is false and neither a request nor a message is left behind.
TEST_F(ReserveSwitch, NothingIsTriedWhenTheAttemptCannotGoOn) {
  struct Row {
    const char* name;
    std::function<void(VPNController&)> change;
  } rows[] = {
      {"no selection", [](VPNController& c) { c.selection = nullptr; }},
      {"no configuration", [](VPNController& c) { c.manager.reset(); }},
      {"no connection", [](VPNController& c) { c.manager->connection = nullptr; }},
      {"a stop was asked for", [](VPNController& c) { c.requestedStop = true; }},
      {"busy", [](VPNController& c) { c.busy = true; }},
      {"not automatic",
       [](VPNController& c) {
         // A session with a fixed server is not automatic. The session is copied, changed and
         // assigned whole, the way the controller does it.
         auto s = *c.session();
         s.serverID = uuid(1);
         c.session = s;
       }},
      {"the selection was cancelled", [](VPNController& c) { c.selection->cancel(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto& fake = running();
    r.change(*c);
    EXPECT_FALSE(c->retryAutomatic(uuid(60)));
    EXPECT_EQ(c->retryRequestID, std::nullopt);
    runFor(10ms);
    EXPECT_TRUE(fake.sent().empty());
  }
}

}  // namespace
}  // namespace nv::app
