// The status sync over a fake connection: the system status table, notifications of this and
// other configurations, the heartbeat, and when the last disconnect error is asked for.
#include <atomic>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"

namespace nv::app {
namespace {
using namespace testing;
using platform::VPNStatus;
using tasks::testing::finish;
using tasks::testing::runFor;
using tasks::testing::runUntil;

// A fake connection that counts the last-disconnect-error requests.
class CountingConnection final : public platform::TunnelConnection {
 public:
  // Everything is passed to the inner fake, so the controller sees its usual behaviour and only
  // the counting is new.
  platform::VPNStatus status() override { return inner.status(); }
  void startTunnel(const platform::StartOptions& o) override { inner.startTunnel(o); }
  void stopTunnel() override { inner.stopTunnel(); }
  void sendProviderMessage(Bytes m, std::function<void(std::optional<Bytes>)> r) override {
    inner.sendProviderMessage(std::move(m), std::move(r));
  }
  void fetchLastDisconnectError(std::function<void(std::optional<platform::DisconnectError>)> done) override {
    // Counted before the request is passed on, so an answer that comes at once already finds the
    // new count.
    ++asked;
    inner.fetchLastDisconnectError(std::move(done));
  }
  // Public, so that a test can set the status and the last error directly.
  platform::FakeTunnelConnection inner;
  // Atomic because syncStatus hands the request to hostCalls() while the test reads the count.
  std::atomic<int> asked{0};
};

class StatusSync : public ::testing::Test {
 protected:
  // Declared before the controller, which is made from it; members are destroyed in reverse, so
  // the fixture's controller pointer goes first.
  Harness h;
  std::shared_ptr<VPNController> c = h.make();
};

// Each row sets a system status and a controller state, syncs once and checks the result. For
// example, reasserting while connected becomes reconnecting, clears the transport and asks the
// host; reasserting while blocked asks too but changes neither phase nor transport.
TEST_F(StatusSync, SystemStatusTable) {
  struct Row {
    const char* name;
    VPNStatus system;
    VPNPhase before;
    bool busy, recovering, automaticFailure;
    VPNPhase after;
    // What the sync must do. pendingCleared is checked only in rows that don't ask the host,
    // because asking puts a new request in its place.
    bool transportCleared, pendingCleared, asksHost;
  } rows[] = {
      {"down", VPNStatus::disconnected, VPNPhase::connected, false, false, false, VPNPhase::disconnected, true, true, false},
      {"invalid", VPNStatus::invalid, VPNPhase::connecting, false, false, false, VPNPhase::disconnected, true, true, false},
      {"down keeps failed", VPNStatus::disconnected, VPNPhase::failed, false, false, false, VPNPhase::failed, true, true, false},
      {"down while busy", VPNStatus::disconnected, VPNPhase::connected, true, false, false, VPNPhase::connected, false, false, false},
      {"down while recovering", VPNStatus::disconnected, VPNPhase::blocked, false, true, false, VPNPhase::blocked, false, false, false},
      {"connecting", VPNStatus::connecting, VPNPhase::connected, false, false, false, VPNPhase::connecting, true, true, false},
      {"connected while disconnecting", VPNStatus::connected, VPNPhase::disconnecting, false, false, false, VPNPhase::disconnecting, false, false, false},
      {"connected after a stop", VPNStatus::connected, VPNPhase::disconnected, false, false, false, VPNPhase::connecting, false, false, true},
      {"connected after a failure", VPNStatus::connected, VPNPhase::failed, false, false, false, VPNPhase::connecting, false, false, true},
      {"reasserting while connected", VPNStatus::reasserting, VPNPhase::connected, false, false, false, VPNPhase::reconnecting, true, false, true},
      {"connected while connected", VPNStatus::connected, VPNPhase::connected, false, false, false, VPNPhase::connected, false, false, true},
      {"reasserting while blocked", VPNStatus::reasserting, VPNPhase::blocked, false, false, false, VPNPhase::blocked, false, false, true},
      {"disconnecting", VPNStatus::disconnecting, VPNPhase::connected, false, false, false, VPNPhase::disconnecting, true, true, false},
      {"disconnecting after an automatic failure", VPNStatus::disconnecting, VPNPhase::failed, false, false, true, VPNPhase::failed, true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new controller per row, so phase, flags and pending request don't carry over.
    auto ctl = h.make();
    auto& fake = h.hold(*ctl, r.system);
    h.uptime(100);
    ctl->phase = r.before;
    ctl->transport = std::string("h3");
    // Only a connected tunnel gets a ping here; the check below wants it gone once the phase has
    // moved on.
    if (r.before == VPNPhase::connected) ctl->ping = TunnelPing::measured(30);
    ctl->busy = r.busy;
    ctl->recoveryInProgress = r.recovering;
    ctl->automaticFailure = r.automaticFailure;
    // Not zero, so that the reset to 0 in the down branch can be seen.
    ctl->lastStatusAt = 99;
    ctl->pendingStatusID = uuid(5);
    ctl->pendingSince = 90;  // stale: a new request may go
    ctl->syncStatus();
    EXPECT_EQ(ctl->phase(), r.after);
    EXPECT_EQ(ctl->transport() == std::nullopt, r.transportCleared);
    // syncStatus never assigns the ping itself, so it has to disappear along with the connected
    // phase.
    if (r.after != VPNPhase::connected) {
      EXPECT_EQ(ctl->ping(), std::nullopt);
    }
    // Holds for the busy and recovering rows too: the status is recorded before the switch, ahead
    // of the early returns.
    EXPECT_EQ(ctl->lastSystemStatus, r.system);
    if (r.asksHost) {
      EXPECT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
      EXPECT_EQ(fake.sent()[0], bytes("status-v1"));
    } else {
      EXPECT_EQ(ctl->pendingStatusID == std::nullopt, r.pendingCleared);
      // A message sent by mistake would arrive late, so it gets some time before the list is
      // checked.
      runFor(10ms);
      EXPECT_TRUE(fake.sent().empty());
    }
    // Busy and recovering rows return before lastStatusAt is reset, so they are left out.
    if (r.system == VPNStatus::disconnected && !r.busy && !r.recovering) {
      EXPECT_EQ(ctl->lastStatusAt, 0);
    }
  }
}

// With a resolved server present, the down branch calls resetAutomatic, which has to drop both the
// resolved server and the profile that came with it.
TEST_F(StatusSync, DownResetsAResolvedAutomaticChoice) {
  h.hold(*c, VPNStatus::disconnected);
  c->resolvedServerID = uuid(3);
  c->profile = profileNumbered(3);
  c->selectedScope = "42/x/y";
  c->syncStatus();
  EXPECT_EQ(c->resolvedServerID(), std::nullopt);
  EXPECT_EQ(c->profile(), std::nullopt);
}

TEST_F(StatusSync, OnlyThisConfigurationsNotificationsSync) {
  auto& mine = h.hold(*c, VPNStatus::disconnected);
  platform::TunnelProviderManager other;
  other.providerBundleIdentifier = "com.example.other.PacketTunnel";
  // Saving has to give the other configuration an identifier and a connection, as both are
  // dereferenced below.
  h.managers->save(other);
  ASSERT_NE(other.identifier, c->manager->identifier);

  // Another configuration comes up: nothing changes here.
  static_cast<platform::FakeTunnelConnection&>(*other.connection).setStatus(VPNStatus::connecting);
  runFor(20ms);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);
  // Stronger than the phase check: a sync that changed nothing visible would still have recorded a
  // status here.
  EXPECT_EQ(c->lastSystemStatus, std::nullopt);

  // Ours, with the other's identifier announced: still nothing.
  mine.onStatus = nullptr;
  // With onStatus detached, the change is silent, so the notify calls below are the only news the
  // controller gets. The first carries the wrong identifier and must be ignored.
  mine.setStatus(VPNStatus::connecting);
  h.managers->notify(*other.identifier);
  runFor(20ms);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);

  // The connection is still connecting; only the identifier is now the right one.
  h.managers->notify(*c->manager->identifier);
  EXPECT_TRUE(runUntil([&] { return c->phase() == VPNPhase::connecting; }));
}

TEST_F(StatusSync, TheHeartbeatSyncsEverySecond) {
  auto& fake = h.hold(*c, VPNStatus::disconnected);
  fake.onStatus = nullptr;  // no notification: only the heartbeat can see it
  fake.setStatus(VPNStatus::connecting);
  // Real time passes but the harness clock stands still, so no heartbeat is due and the change
  // stays unseen.
  runFor(20ms);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);
  h.clock->advance(1s);
  EXPECT_TRUE(runUntil([&] { return c->phase() == VPNPhase::connecting; }));
  // A second change shows that the heartbeat goes on after its first tick.
  fake.setStatus(VPNStatus::disconnecting);
  h.clock->advance(1s);
  EXPECT_TRUE(runUntil([&] { return c->phase() == VPNPhase::disconnecting; }));
}

// The error is asked for only if the previous sync saw a status that was not down and no stop was
// requested. Connected then disconnected asks once; disconnected twice doesn't, as the previous
// status was already down.
TEST_F(StatusSync, TheLastDisconnectErrorIsAskedAfterAnUnrequestedStopOnly) {
  const platform::DisconnectError error{"neravel.tunnel", "hostEnded", "ended"};
  struct Row {
    const char* name;
    std::vector<VPNStatus> statuses;  // each followed by a sync
    bool requestedStop;
    std::optional<platform::DisconnectError> lastError;
    int asked;
    VPNPhase after;
  } rows[] = {
      {"up, then down unasked", {VPNStatus::connected, VPNStatus::disconnected}, false, error, 1, VPNPhase::failed},
      {"connecting, then down unasked", {VPNStatus::connecting, VPNStatus::invalid}, false, error, 1, VPNPhase::failed},
      {"up, then down after our own stop", {VPNStatus::connected, VPNStatus::disconnected}, true, error, 0, VPNPhase::disconnected},
      {"down at the first sync", {VPNStatus::disconnected}, false, error, 0, VPNPhase::disconnected},
      {"down twice", {VPNStatus::disconnected, VPNStatus::disconnected}, false, error, 0, VPNPhase::disconnected},
      {"down without an error", {VPNStatus::connected, VPNStatus::disconnected}, false, std::nullopt, 1, VPNPhase::disconnected},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A harness of its own for each row, because the journal is checked below and must start
    // empty.
    Harness hh;
    auto ctl = hh.make();
    auto connection = std::make_shared<CountingConnection>();
    connection->inner.setLastError(r.lastError);
    platform::TunnelProviderManager m;
    m.identifier = "mine";
    m.connection = connection;
    ctl->manager = m;
    // Stands in for a stop asked for by the user, without running the stop itself.
    ctl->requestedStop = r.requestedStop;
    for (auto s : r.statuses) {
      connection->inner.setStatus(s);
      // Synced after every status, since each sync leaves the previous status that the next one
      // compares with.
      ctl->syncStatus();
      runFor(5ms);
    }
    if (r.asked) {
      EXPECT_TRUE(runUntil([&] { return connection->asked == r.asked; }));
    }
    // Time for a surplus request to be counted and for the answer to reach the main thread, where
    // it may still change the phase.
    runFor(20ms);
    EXPECT_EQ(connection->asked, r.asked);
    // Being asked doesn't mean failing: the row without an error is asked once and stays
    // disconnected, because the callback returns on an empty answer.
    EXPECT_EQ(ctl->phase(), r.after);
    if (r.after == VPNPhase::failed) {
      EXPECT_EQ(ctl->failure(), "Система завершила VPN с ошибкой. Подробности доступны в журнале.");
      // Compares the whole journal, so a second entry for the same stop would fail too.
      EXPECT_EQ(hh.journal, (std::vector<Recorded>{{"ui_command", {{"phase", "failed"}, {"result", "device"}}}}));
    } else {
      EXPECT_TRUE(hh.journal.empty());
    }
  }
}

}  // namespace
}  // namespace nv::app
