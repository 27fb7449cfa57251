/*
 * Runs Supervise against a fake device and scripted sessions and checks what it reports, forwards
 * and closes. A typical test sets the policy and the dial script, calls start(), pumps the
 * io_context with runUntil() until a state or packet shows up, and then compares the records kept
 * by the rig. Nothing moves between those pumps, so a test can push packets or post a wake at a
 * known point. stop() comes last where the supervisor is still running, so that its coroutine ends
 * before the rig it refers to.
 */
#include "core/supervise.hpp"
#include "core/base/errors.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/supervise_test_rig.hpp"

#include <cstring>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace nv::core {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The tag fills all 12 payload bytes, UDP header included, so the last byte identifies a packet
// even after its addresses are swapped.
Packet udp(const char* src, const char* dst, uint8_t tag = 0) {
  std::vector<uint8_t> payload(8 + 4, tag);
  return packet::Datagram(ip(src), ip(dst), 17, payload);
}

// Each bad configuration must end with its own error before any state is reported, and the device
// must still be closed exactly once.
TEST(Supervise, StartRefusals) {
  struct Case {
    const char* name;
    std::vector<IPAddr> assigned;
    std::function<void(RecoveryPolicy&)> tweak;
    Error want;
  } cases[] = {
      {"no address", {}, [](RecoveryPolicy&) {}, ErrNoDial},
      {"loopback address", {ip("127.0.0.1")}, [](RecoveryPolicy&) {}, ErrAssignedAddress},
      {"mapped address", {ip("::ffff:10.0.0.1")}, [](RecoveryPolicy&) {}, ErrAssignedAddress},
      {"min above max", {ip("10.1.2.3")}, [](RecoveryPolicy& p) { p.MinBackoff = 2s, p.MaxBackoff = 1s; }, ErrBackoff},
      {"startup without gateway", {ip("11.22.33.44")},
       [](RecoveryPolicy& p) { p.StartupTimeout = 5s, p.VerifyPath = true; }, ErrNoManagedGateway},
  };
  for (auto& c : cases) {
    Rig r;
    c.tweak(r.policy);
    // A supervisor that got as far as dialing would leave "dialing" in the states, which the empty
    // check below catches.
    r.script = [](int) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
    r.start(c.assigned);
    ASSERT_TRUE(r.runUntil([&] { return r.result.has_value(); })) << c.name;
    EXPECT_EQ(*r.result, c.want) << c.name;
    EXPECT_TRUE(r.states.empty()) << c.name;
    EXPECT_EQ(r.device->closes, 1) << c.name;
  }
  // Rig::start passes the rig's device, so the missing device needs a direct call. The dial
  // function is null too: expecting ErrNoDevice also fixes which check comes first.
  Rig r;
  std::vector<IPAddr> one{ip("10.1.2.3")};
  asio::co_spawn(
      r.io,
      [&]() -> asio::awaitable<void> {
        r.result = co_await Supervise(r.ctx, nullptr, one, nullptr, r.policy);
      },
      asio::detached);
  // run() returns when no work is left, so the refusal has to end the coroutine without a cancel.
  r.io.run();
  EXPECT_EQ(*r.result, ErrNoDevice);
}

TEST(Supervise, FailedDialsBackOffWithJitterWithinBounds) {
  Rig r;
  r.script = [](int) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
  r.start({ip("10.1.2.3")});
  // The ninth report means the first eight waits are over, so eight delays are on record. They add
  // up to at most 49.7 s of clock time, about a quarter of a second at scale 200.
  ASSERT_TRUE(r.runUntil([&] { return r.count("backoff") >= 9; }, 20000ms));
  r.stop();
  // The rows follow backoffDelay's formula for S doubling from 250 ms up to 15 s. The first cannot
  // go below the minimum: max(250, 187.5) = 250, up to 250 + 62.5. S = 500 gives 375 to 625, and
  // at the cap of 15000 only the downward jitter remains: 11250 to 15000.
  std::vector<std::pair<double, double>> bounds = {{250, 312.5}, {375, 625},    {750, 1250},
                                                   {1500, 2500}, {3000, 5000},  {6000, 10000},
                                                   {11250, 15000}, {11250, 15000}};
  auto asked = r.clock->requested();
  ASSERT_GE(asked.size(), bounds.size());
  // Delays are matched to rows by position, so this holds only while the backoff waits are the
  // first durations asked of the clock.
  for (size_t i = 0; i < bounds.size(); ++i) {
    double ms = std::chrono::duration<double, std::milli>(asked[i]).count();
    EXPECT_GE(ms, bounds[i].first) << i;
    EXPECT_LE(ms, bounds[i].second) << i;
  }
  EXPECT_EQ(r.states.front(), "dialing");
  EXPECT_EQ(r.stateErrors[1], ErrRefused);
  EXPECT_TRUE(is(*r.result, ErrCanceled));
  EXPECT_EQ(r.device->closes, 1);
}

TEST(Supervise, PermanentFailureBlocksUntilWake) {
  Rig r;
  r.policy.Permanent = [](const Error& e) { return is(e, ErrRefused); };
  r.policy.Wake = std::make_shared<Signal>();
  r.script = [](int) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.count("blocked") == 1; }));
  // The predicate is never true, so this just pumps for the full 100 ms; the false result is
  // expected and ignored.
  r.runUntil([] { return false; }, 100ms);  // 20 s of clock time
  EXPECT_EQ(r.dials, 1) << "no redial while blocked";
  r.policy.Wake->post();
  ASSERT_TRUE(r.runUntil([&] { return r.count("blocked") == 2; }));
  EXPECT_EQ(r.dials, 2);
  // The exact list also shows that a permanent failure goes straight to "blocked", with no
  // "backoff" between.
  EXPECT_EQ(r.states, (std::vector<std::string>{"dialing", "blocked", "dialing", "blocked"}));
  r.stop();
}

TEST(Supervise, WakeEndsOnlineSessionAndRedialsAtOnce) {
  Rig r;
  r.policy.Wake = std::make_shared<Signal>();
  r.script = [&](int) { return Result<std::shared_ptr<Endpoint>>(r.session(false, true)); };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 1; }));
  r.policy.Wake->post();
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 2; }));
  // No "backoff" may appear between the two sessions: a wake is not treated as a failure.
  EXPECT_EQ(r.states, (std::vector<std::string>{"dialing", "online", "dialing", "online"}));
  EXPECT_TRUE(r.sessions[0]->inbound.closed()) << "the old session is closed";
  r.stop();
}

// Of three packets from the system only tag 2 may reach the session, which reflects it with
// swapped addresses; of two pushed in from the tunnel only tag 4 may reach the device.
TEST(Supervise, PacketsAreFilteredByAssignedAddressesBothWays) {
  Rig r;
  r.script = [&](int) { return Result<std::shared_ptr<Endpoint>>(r.session(false, true)); };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 1; }));
  r.device->fromOS.tryPush(udp("10.9.9.9", "8.8.8.8", 1));  // foreign source
  r.device->fromOS.tryPush(udp("10.1.2.3", "8.8.8.8", 2));
  r.device->fromOS.tryPush(Packet{0x45, 0, 0});             // not a packet
  ASSERT_TRUE(r.runUntil([&] { return r.device->delivered.size() == 1; }));
  // A packet from the tunnel to an address that is not ours never reaches the device.
  r.sessions[0]->inbound.tryPush(udp("8.8.8.8", "10.7.7.7", 3));
  // Queued behind tag 3, so once tag 4 is delivered the unwanted packet has already had its turn.
  r.sessions[0]->inbound.tryPush(udp("8.8.8.8", "10.1.2.3", 4));
  ASSERT_TRUE(r.runUntil([&] { return r.device->delivered.size() == 2; }));
  // Extra time for a wrongly passed packet to appear before the exact counts are checked.
  r.runUntil([] { return false; }, 20ms);
  ASSERT_EQ(r.sessions[0]->sent.size(), 1u);
  EXPECT_EQ(r.sessions[0]->sent[0].back(), 2);
  ASSERT_EQ(r.device->delivered.size(), 2u);
  EXPECT_EQ(r.device->delivered[0].back(), 2);  // reflected back to us
  EXPECT_EQ(r.device->delivered[1].back(), 4);
  r.stop();
}

Packet tagged(int i) {
  Packet p = udp("10.1.2.3", "8.8.8.8");
  p.back() = uint8_t(i);
  return p;
}

// The device hands out a burst larger than the outbound queue without suspending.
void burst(Rig& r, int n) {
  // The backlog is filled before the push because the reader is already waiting in fromOS and
  // looks at the backlog only on its next read. The session therefore sees tag 0 first, then 1 to
  // n: n + 1 packets.
  for (int i = 1; i <= n; ++i) r.device->backlog.push_back(tagged(i));
  r.device->fromOS.tryPush(tagged(0));  // wakes the waiting reader
}

// 101 packets pass through a queue of 16, so none is lost only if the reader lets the session's
// writer run when the queue is full.
TEST(Supervise, DeviceBurstReachesAWillingSessionWholeAndInOrder) {
  Rig r;
  r.script = [&](int) { return Result<std::shared_ptr<Endpoint>>(r.session(false, false)); };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 1; }));
  burst(r, 100);
  ASSERT_TRUE(r.runUntil([&] { return r.sessions[0]->sent.size() == 101; }));
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(r.sessions[0]->sent[size_t(i)].back(), uint8_t(i));
  r.stop();
}

TEST(Supervise, StuckSessionLosesPacketsBeyondSixteenAndDeviceReaderGoesOn) {
  Rig r;
  r.script = [&](int) {
    auto s = r.session(false, false);
    // Held before the session is handed over, so that even its first write waits.
    s->hold(r.io);
    return Result<std::shared_ptr<Endpoint>>(s);
  };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 1; }));
  burst(r, 40);
  // The reader takes the whole burst although the session takes nothing.
  ASSERT_TRUE(r.runUntil([&] { return r.device->backlog.empty(); }));
  r.runUntil([] { return false; }, 20ms);
  EXPECT_TRUE(r.sessions[0]->sent.empty());
  r.sessions[0]->release();
  // The packet in the stuck write and the 16 queued behind it; the rest were dropped.
  ASSERT_TRUE(r.runUntil([&] { return r.sessions[0]->sent.size() == 17; }));
  r.runUntil([] { return false; }, 20ms);
  ASSERT_EQ(r.sessions[0]->sent.size(), 17u);
  // Tag 0 sits in the held write, 1 to 16 fill the queue and 17 to 40 are dropped: the newest
  // packets are lost, not the oldest.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(r.sessions[0]->sent[size_t(i)].back(), uint8_t(i));
  // Later packets flow again.
  r.device->fromOS.tryPush(tagged(99));
  ASSERT_TRUE(r.runUntil([&] { return r.sessions[0]->sent.size() == 18; }));
  EXPECT_EQ(r.sessions[0]->sent.back().back(), 99);
  r.stop();
}

// The session accepts writes but never answers, so only the path check can end it; "online" must
// not be reported on the strength of the dial alone.
TEST(Supervise, SilentSessionIsUnresponsiveAfterProbeResends) {
  Rig r;
  r.policy.VerifyPath = true;
  r.script = [&](int) { return Result<std::shared_ptr<Endpoint>>(r.session(false, false)); };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.count("backoff") == 1; }));
  EXPECT_EQ(r.stateErrors[1], ErrPathUnresponsive);
  EXPECT_EQ(r.count("online"), 0);
  EXPECT_EQ(r.sessions[0]->probes, 3) << "the first probe and two resends";
  r.stop();
}

TEST(Supervise, AnsweredProbeGoesOnlineAndPingsButReplyStaysInside) {
  Rig r;
  // The ping is timed: a slower clock keeps the 3 s limit well above a loaded machine's delays.
  r.clock = std::make_shared<ScaledClock>(10);
  // The rig's constructor already gave the policy the first clock, so replacing r.clock alone
  // would not reach the supervisor.
  r.policy.clock = r.clock;
  r.policy.VerifyPath = true;
  std::vector<bool> pings;
  r.policy.OnPing = [&](std::optional<Clock::Duration>, bool ok) { pings.push_back(ok); };
  r.script = [&](int) { return Result<std::shared_ptr<Endpoint>>(r.session(true, true)); };
  r.start({ip("10.1.2.3")});
  // Waits for both events, so the test does not depend on which comes first.
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 1 && !pings.empty(); }));
  EXPECT_EQ(pings, std::vector<bool>{true});
  EXPECT_TRUE(r.device->delivered.empty()) << "the probe's reply is not the system's";
  ASSERT_FALSE(r.sessions[0]->sent.empty());
  // The device sent nothing, so the first packet in the session is the supervisor's own probe.
  auto probe = r.sessions[0]->sent[0];
  EXPECT_EQ(packet::Addresses(probe).destination, ip("10.1.2.1")) << "sent to the managed gateway";
  r.stop();
}

// Dials fail as well, yet the result must be the device's error: a failed dial is retried, a
// failed device read ends the supervisor without stop().
TEST(Supervise, DeviceFailureEndsSupervisorWithItsError) {
  Rig r;
  Error broken = makeError("router closed");
  r.device->failRead = broken;
  r.script = [](int) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.result.has_value(); }));
  EXPECT_EQ(*r.result, broken);
}

}  // namespace
}  // namespace nv::core
