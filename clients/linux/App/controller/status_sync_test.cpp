// The status sync over a fake connection: the system status table, notifications of this and
// other configurations, the last disconnect error, the status requests on injected uptime, the
// mapping of the host's reports, and disconnecting.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"

namespace nv::app {
namespace {
using namespace testing;
using platform::VPNStatus;
using tasks::testing::finish;
using tasks::testing::runFor;
using tasks::testing::runUntil;

std::optional<Bytes> reply(const TunnelStatus& s) { return bytes(s.encode()); }

TunnelStatus report(std::string phase, std::string transport = "") {
  TunnelStatus s;
  s.phase = std::move(phase);
  s.transport = std::move(transport);
  return s;
}

// A fake connection that counts the last-disconnect-error requests.
class CountingConnection final : public platform::TunnelConnection {
 public:
  platform::VPNStatus status() override { return inner.status(); }
  void startTunnel(const platform::StartOptions& o) override { inner.startTunnel(o); }
  void stopTunnel() override { inner.stopTunnel(); }
  void sendProviderMessage(Bytes m, std::function<void(std::optional<Bytes>)> r) override {
    inner.sendProviderMessage(std::move(m), std::move(r));
  }
  void fetchLastDisconnectError(std::function<void(std::optional<platform::DisconnectError>)> done) override {
    ++asked;
    inner.fetchLastDisconnectError([this, done = std::move(done)](std::optional<platform::DisconnectError> e) {
      done(std::move(e));
      ++answered;
    });
  }
  std::atomic<int> answered{0};  // answers handed over; before inner, which joins their threads
  platform::FakeTunnelConnection inner;
  std::atomic<int> asked{0};
};

class StatusSync : public ::testing::Test {
 protected:
  Harness h;
  std::shared_ptr<VPNController> c = h.make();
};

TEST_F(StatusSync, SystemStatusTable) {
  struct Row {
    const char* name;
    VPNStatus system;
    VPNPhase before;
    bool busy, recovering, automaticFailure;
    VPNPhase after;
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
    auto ctl = h.make();
    auto& fake = h.hold(*ctl, r.system);
    h.uptime(100);
    ctl->phase = r.before;
    ctl->transport = std::string("h3");
    if (r.before == VPNPhase::connected) ctl->ping = TunnelPing::measured(30);
    ctl->busy = r.busy;
    ctl->recoveryInProgress = r.recovering;
    ctl->automaticFailure = r.automaticFailure;
    ctl->lastStatusAt = 99;
    ctl->pendingStatusID = uuid(5);
    ctl->pendingSince = 90;  // stale: a new request may go
    ctl->syncStatus();
    EXPECT_EQ(ctl->phase(), r.after);
    EXPECT_EQ(ctl->transport() == std::nullopt, r.transportCleared);
    if (r.after != VPNPhase::connected) {
      EXPECT_EQ(ctl->ping(), std::nullopt);
    }
    EXPECT_EQ(ctl->lastSystemStatus, r.system);
    if (r.asksHost) {
      EXPECT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
      EXPECT_EQ(fake.sent()[0], bytes("status-v1"));
    } else {
      EXPECT_EQ(ctl->pendingStatusID == std::nullopt, r.pendingCleared);
      runFor(10ms);
      EXPECT_TRUE(fake.sent().empty());
    }
    if (r.system == VPNStatus::disconnected && !r.busy && !r.recovering) {
      EXPECT_EQ(ctl->lastStatusAt, 0);
    }
  }
}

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
  h.managers->save(other);
  ASSERT_NE(other.identifier, c->manager->identifier);

  // Another configuration comes up: nothing changes here.
  static_cast<platform::FakeTunnelConnection&>(*other.connection).setStatus(VPNStatus::connecting);
  runFor(20ms);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);
  EXPECT_EQ(c->lastSystemStatus, std::nullopt);

  // Ours, with the other's identifier announced: still nothing.
  mine.onStatus = nullptr;
  mine.setStatus(VPNStatus::connecting);
  h.managers->notify(*other.identifier);
  runFor(20ms);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);

  h.managers->notify(*c->manager->identifier);
  EXPECT_TRUE(runUntil([&] { return c->phase() == VPNPhase::connecting; }));
}

TEST_F(StatusSync, TheHeartbeatSyncsEverySecond) {
  auto& fake = h.hold(*c, VPNStatus::disconnected);
  fake.onStatus = nullptr;  // no notification: only the heartbeat can see it
  fake.setStatus(VPNStatus::connecting);
  runFor(20ms);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);
  h.clock->advance(1s);
  EXPECT_TRUE(runUntil([&] { return c->phase() == VPNPhase::connecting; }));
  fake.setStatus(VPNStatus::disconnecting);
  h.clock->advance(1s);
  EXPECT_TRUE(runUntil([&] { return c->phase() == VPNPhase::disconnecting; }));
}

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
    Harness hh;
    auto ctl = hh.make();
    auto connection = std::make_shared<CountingConnection>();
    connection->inner.setLastError(r.lastError);
    platform::TunnelProviderManager m;
    m.identifier = "mine";
    m.connection = connection;
    ctl->manager = m;
    ctl->requestedStop = r.requestedStop;
    for (auto s : r.statuses) {
      connection->inner.setStatus(s);
      ctl->syncStatus();
      runFor(5ms);
    }
    if (r.asked) {
      // The answer comes on another thread: the phase is looked at once it has been handed over.
      EXPECT_TRUE(runUntil([&] { return connection->asked == r.asked && connection->answered == r.asked; }));
    }
    runFor(20ms);
    EXPECT_EQ(connection->asked, r.asked);
    EXPECT_EQ(ctl->phase(), r.after);
    if (r.after == VPNPhase::failed) {
      EXPECT_EQ(ctl->failure(), "Система завершила VPN с ошибкой. Подробности доступны в журнале.");
      EXPECT_EQ(hh.journal, (std::vector<Recorded>{{"ui_command", {{"phase", "failed"}, {"result", "device"}}}}));
    } else {
      EXPECT_TRUE(hh.journal.empty());
    }
  }
}

TEST_F(StatusSync, TheLastDisconnectErrorHandlersConditions) {
  const platform::DisconnectError error{"d", "c", "m"};
  struct Row {
    const char* name;
    std::function<void(VPNController&, platform::FakeTunnelConnection&)> meanwhile;
    bool fails;
  } rows[] = {
      {"still down and idle", [](VPNController&, platform::FakeTunnelConnection&) {}, true},
      {"a new attempt is busy", [](VPNController& c, platform::FakeTunnelConnection&) { c.busy = true; }, false},
      {"the phase moved on", [](VPNController& c, platform::FakeTunnelConnection&) { c.phase = VPNPhase::connecting; }, false},
      {"the tunnel is up again",
       [](VPNController&, platform::FakeTunnelConnection& f) { f.setStatus(VPNStatus::connecting); }, false},
      {"another configuration is held",
       [](VPNController& c, platform::FakeTunnelConnection&) {
         c.manager->connection = std::make_shared<platform::FakeTunnelConnection>();
       },
       false},
      {"no configuration held", [](VPNController& c, platform::FakeTunnelConnection&) { c.manager.reset(); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness hh;
    auto ctl = hh.make();
    auto& fake = hh.hold(*ctl, VPNStatus::disconnected);
    auto connection = ctl->manager->connection;
    r.meanwhile(*ctl, fake);
    VPNPhase before = ctl->phase();
    ctl->lastDisconnectError(connection, error);
    EXPECT_EQ(ctl->phase() == VPNPhase::failed, r.fails);
    if (!r.fails) {
      EXPECT_EQ(ctl->phase(), before);
      EXPECT_EQ(ctl->failure(), std::nullopt);
      EXPECT_TRUE(hh.journal.empty());
    }
  }
  auto& fake = h.hold(*c, VPNStatus::disconnected);
  (void)fake;
  c->lastDisconnectError(c->manager->connection, std::nullopt);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected) << "no error, nothing";
}

class StatusRequests : public StatusSync {
 protected:
  // What the host's handler threads share with the test; they may outlive the fixture.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    std::optional<Bytes> next;
    int answered = 0;  // replies handed to the controller
  };

  // Replies with whatever `next` holds when the request arrives; waits while `hold`.
  platform::FakeTunnelConnection& connected() {
    platform::TunnelProviderManager m;
    m.identifier = "mine";
    auto fake = std::make_shared<platform::FakeTunnelConnection>([g = gate](const Bytes&, auto answer) {
      std::optional<Bytes> out;
      {
        std::unique_lock lk(g->mu);
        g->cv.wait(lk, [&] { return !g->hold; });
        out = g->next;
      }
      answer(out);
      std::lock_guard lk(g->mu);
      ++g->answered;
    });
    fake->setStatus(VPNStatus::connected);
    m.connection = fake;
    c->manager = m;
    fakes.push_back(fake);
    return *fake;
  }
  void holdReplies(std::optional<Bytes> next = std::nullopt) {
    std::lock_guard lk(gate->mu);
    gate->hold = true;
    gate->next = std::move(next);
    gate->answered = 0;
  }
  void release(std::optional<std::optional<Bytes>> next = std::nullopt) {
    std::lock_guard lk(gate->mu);
    if (next) gate->next = *next;
    gate->hold = false;
    gate->cv.notify_all();
  }
  void TearDown() override { release(); }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // A fake joins its handler threads when it goes: kept until the gate is open.
  std::vector<std::shared_ptr<platform::FakeTunnelConnection>> fakes;
};

TEST_F(StatusRequests, ASilentHostTurnsConnectedIntoReconnectingAfterFiveSeconds) {
  auto& fake = connected();
  holdReplies();
  c->phase = VPNPhase::connected;
  c->transport = std::string("h3");
  c->lastStatusAt = 100;
  h.uptime(105);
  c->fetchProviderState(c->manager->connection);
  EXPECT_EQ(c->phase(), VPNPhase::connected) << "5 s exactly";
  EXPECT_EQ(c->transport(), "h3");
  h.uptime(105.001);
  c->pendingStatusID.reset();
  c->fetchProviderState(c->manager->connection);
  EXPECT_EQ(c->phase(), VPNPhase::reconnecting);
  EXPECT_EQ(c->transport(), std::nullopt);
  EXPECT_TRUE(runUntil([&] { return fake.sent().size() == 2; }));
}

TEST_F(StatusRequests, OneRequestInFlightUntilItIsFiveSecondsOld) {
  auto& fake = connected();
  holdReplies();
  h.uptime(200);
  c->phase = VPNPhase::connecting;
  c->fetchProviderState(c->manager->connection);
  ASSERT_TRUE(c->pendingStatusID);
  auto first = *c->pendingStatusID;
  EXPECT_EQ(c->pendingSince, 200);
  h.uptime(204.9);
  c->fetchProviderState(c->manager->connection);
  EXPECT_EQ(c->pendingStatusID, first);
  EXPECT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
  h.uptime(205);
  c->fetchProviderState(c->manager->connection);
  ASSERT_TRUE(c->pendingStatusID);
  EXPECT_NE(*c->pendingStatusID, first);
  EXPECT_EQ(c->pendingSince, 205);
  EXPECT_TRUE(runUntil([&] { return fake.sent().size() == 2; }));

  // Both replies now say online; only the pending request's counts, and only once.
  release(reply(report("online", "h2")));
  EXPECT_TRUE(runUntil([&] { return c->phase() == VPNPhase::connected; }));
  EXPECT_EQ(c->transport(), "h2");
  EXPECT_EQ(c->pendingStatusID, std::nullopt);
  EXPECT_EQ(c->lastStatusAt, 205);
}

TEST_F(StatusRequests, AnUnsendableMessageIsForgotten) {
  auto& fake = connected();
  fake.failSend = true;
  h.uptime(300);
  c->phase = VPNPhase::connecting;
  c->fetchProviderState(c->manager->connection);
  EXPECT_TRUE(c->pendingStatusID);
  EXPECT_TRUE(runUntil([&] { return !c->pendingStatusID; }));
  fake.failSend = false;
  c->fetchProviderState(c->manager->connection);  // at once, not five seconds later
  EXPECT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
}

TEST_F(StatusRequests, RepliesThatDoNotCount) {
  struct Row {
    const char* name;
    std::optional<Bytes> answer;
    VPNStatus system;
    std::function<void(VPNController&)> meanwhile;
    bool refreshesLastStatus;
    VPNPhase after;
  } rows[] = {
      {"undecodable", bytes("{\"phase\":"), VPNStatus::connected, [](VPNController&) {}, false, VPNPhase::connecting},
      {"no data", std::nullopt, VPNStatus::connected, [](VPNController&) {}, false, VPNPhase::connecting},
      {"stale: another request is pending", reply(report("online", "h3")), VPNStatus::connected,
       [](VPNController& c) { c.pendingStatusID = uuid(77); }, false, VPNPhase::connecting},
      {"stale: the configuration was replaced", reply(report("online", "h3")), VPNStatus::connected,
       [](VPNController& c) { c.manager->connection = std::make_shared<platform::FakeTunnelConnection>(); }, false,
       VPNPhase::connecting},
      {"while disconnecting", reply(report("online", "h3")), VPNStatus::connected,
       [](VPNController& c) { c.phase = VPNPhase::disconnecting; }, false, VPNPhase::disconnecting},
      {"online while the system reasserts", reply(report("online", "h3")), VPNStatus::reasserting,
       [](VPNController&) {}, true, VPNPhase::connecting},
      {"applied", reply(report("online", "h3")), VPNStatus::connected, [](VPNController&) {}, true, VPNPhase::connected},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    c = h.make();
    auto& fake = connected();
    holdReplies(r.answer);
    h.uptime(400);
    c->phase = VPNPhase::connecting;
    c->lastStatusAt = 1;
    c->fetchProviderState(c->manager->connection);
    auto sent = *c->pendingStatusID;
    ASSERT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
    fake.setStatus(r.system);
    r.meanwhile(*c);
    h.uptime(401);
    release();
    // The reply comes on the fake's thread: what it changed is looked at once it was handed over.
    ASSERT_TRUE(runUntil([&] {
      std::lock_guard lk(gate->mu);
      return gate->answered == 1;
    }));
    runFor(30ms);
    EXPECT_EQ(c->phase(), r.after);
    EXPECT_EQ(c->lastStatusAt, r.refreshesLastStatus ? 401 : 1);
    if (c->pendingStatusID) {
      EXPECT_NE(*c->pendingStatusID, sent) << "a matching reply clears the request";
    }
  }
}

TEST_F(StatusSync, TheHostsReports) {
  auto withPing = [](std::string phase, std::string transport, std::optional<TunnelPing> ping) {
    auto s = report(std::move(phase), std::move(transport));
    s.ping = ping;
    return s;
  };
  auto blocked = [](std::optional<int64_t> http) {
    auto s = report("blocked");
    s.httpStatus = http;
    return s;
  };
  struct Row {
    const char* name;
    TunnelStatus status;
    VPNPhase phase;
    std::optional<std::string> transport;
    std::optional<TunnelPing> ping;
    std::optional<std::string> failure;
  } rows[] = {
      {"online over h3", withPing("online", "h3", TunnelPing::measured(23)), VPNPhase::connected, "h3",
       TunnelPing::measured(23), std::nullopt},
      {"online, transport not shown", withPing("online", "h3-h2", TunnelPing::measuring()), VPNPhase::connected,
       std::nullopt, TunnelPing::measuring(), std::nullopt},
      {"online, empty transport", withPing("online", "", std::nullopt), VPNPhase::connected, std::nullopt,
       TunnelPing::unavailable(), std::nullopt},
      {"dialing", report("dialing", "h3"), VPNPhase::connecting, std::nullopt, std::nullopt, "before"},
      {"blocked 429", blocked(429), VPNPhase::blocked, std::nullopt, std::nullopt, "Достигнут лимит VPN-подключений."},
      {"blocked 409", blocked(409), VPNPhase::blocked, std::nullopt, std::nullopt, "Конфликт VPN-подключений."},
      {"blocked otherwise", blocked(403), VPNPhase::blocked, std::nullopt, std::nullopt,
       "Выход приостановил подключение. Проверьте профиль и журнал."},
      {"offline", report("offline"), VPNPhase::reconnecting, std::nullopt, std::nullopt, "before"},
      {"backoff", report("backoff"), VPNPhase::reconnecting, std::nullopt, std::nullopt, "before"},
      {"a word in another case", report("Online", "h3"), VPNPhase::reconnecting, std::nullopt, std::nullopt, "before"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    c->phase = VPNPhase::connecting;
    c->transport = std::string("h2");
    c->ping = std::nullopt;
    c->failure = std::string("before");
    c->applyProviderStatus(r.status);
    EXPECT_EQ(c->phase(), r.phase);
    EXPECT_EQ(c->transport(), r.transport);
    EXPECT_EQ(c->ping(), r.ping);
    EXPECT_EQ(c->failure(), r.failure);
  }

  // Online drops the finished race.
  auto race = AutomaticSelection::make(7, nullptr);
  c->selection = race;
  c->applyProviderStatus(report("online", "h2"));
  EXPECT_EQ(c->selection, nullptr);
  EXPECT_TRUE(race->invalidated());

  // The report of an answered reserve request changes nothing at all; the next one clears it.
  c->phase = VPNPhase::connecting;
  c->transport = std::string("h2");
  c->retryRequestID = uuid(11);
  auto answered = report("online", "h3");
  answered.requestID = uuid(11);
  c->applyProviderStatus(answered);
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
  EXPECT_EQ(c->transport(), "h2");
  c->applyProviderStatus(report("dialing"));
  EXPECT_EQ(c->retryRequestID, std::nullopt);
}

TEST_F(StatusSync, Disconnect) {
  // A configuration and nothing running here: the stop is the application's own.
  {
    auto& fake = h.hold(*c, VPNStatus::connected);
    fake.afterStop = std::nullopt;
    auto race = AutomaticSelection::make(7, nullptr);
    c->selection = race;
    c->phase = VPNPhase::connected;
    finish(tasks::spawn(c->disconnect()));
    EXPECT_TRUE(c->requestedStop);
    EXPECT_TRUE(race->invalidated());
    EXPECT_EQ(c->selection, race) << "kept until the automatic state is reset";
    EXPECT_EQ(c->phase(), VPNPhase::disconnecting);
    EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; }));
    EXPECT_EQ(h.journal, (std::vector<Recorded>{{"ui_command", {{"kind", "disconnect"}, {"phase", "requested"}}}}));
    // The system then reports the tunnel down: disconnected, and no error is asked for.
    fake.setStatus(VPNStatus::disconnected);
    c->syncStatus();
    EXPECT_EQ(c->phase(), VPNPhase::disconnected);
  }
  // Busy without an attempt, or no configuration: nothing.
  for (bool configured : {true, false}) {
    Harness hh;
    auto ctl = hh.make();
    platform::FakeTunnelConnection* fake = configured ? &hh.hold(*ctl, VPNStatus::connected) : nullptr;
    ctl->busy = configured;
    ctl->phase = VPNPhase::connected;
    finish(tasks::spawn(ctl->disconnect()));
    runFor(10ms);
    EXPECT_FALSE(ctl->requestedStop);
    EXPECT_EQ(ctl->phase(), VPNPhase::connected);
    if (fake) {
      EXPECT_EQ(fake->stops(), 0);
    }
    EXPECT_TRUE(hh.journal.empty());
  }
  // An attempt being prepared is cancelled instead, and the stop is not journalled here.
  {
    Harness hh;
    auto ctl = hh.make();
    auto& fake = hh.hold(*ctl, VPNStatus::connecting);
    fake.afterStop = std::nullopt;
    auto attempt = [](std::shared_ptr<tasks::ManualClock> clock) -> tasks::Async<void> {
      co_await tasks::sleepFor(clock, std::chrono::hours(1));
    };
    ctl->connectionTask = tasks::spawn(attempt(hh.clock));
    ctl->busy = true;
    finish(tasks::spawn(ctl->disconnect()));
    EXPECT_THROW(finish(ctl->connectionTask), Cancelled);
    EXPECT_TRUE(ctl->requestedStop);
    EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; }));
    EXPECT_TRUE(hh.journal.empty());
  }
}

}  // namespace
}  // namespace nv::app
