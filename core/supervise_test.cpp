#include "core/supervise.hpp"
#include "core/base/errors.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/maintain.hpp"

#include <cstring>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

namespace nv::core {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

Packet udp(const char* src, const char* dst, uint8_t tag = 0) {
  std::vector<uint8_t> payload(8 + 4, tag);
  return packet::Datagram(ip(src), ip(dst), 17, payload);
}

// The operating system's side: what it sends and what it is given.
class FakeDevice : public Endpoint {
 public:
  FakeDevice() : fromOS(256), toOS(256) {}
  asio::awaitable<Result<Packet>> ReadPacket() override {
    if (failRead) co_return Result<Packet>(failRead);
    // A backlog is handed out without suspending, as the split router does.
    if (!backlog.empty()) {
      Packet p = std::move(backlog.front());
      backlog.pop_front();
      co_return p;
    }
    co_return co_await fromOS.asyncPop();
  }
  asio::awaitable<Error> WritePacket(Packet p) override {
    delivered.push_back(std::move(p));
    co_return nullptr;
  }
  Error Close() override {
    ++closes;
    fromOS.close();
    return nullptr;
  }
  PacketQueue fromOS, toOS;
  std::deque<Packet> backlog;
  std::vector<Packet> delivered;
  int closes = 0;
  Error failRead;
};

// A session to a pretend exit server that can reflect packets and answer the gateway probe.
class FakeSession : public Endpoint {
 public:
  FakeSession(bool answerProbe, bool reflect) : answer(answerProbe), reflect(reflect), inbound(256) {}
  asio::awaitable<Result<Packet>> ReadPacket() override { co_return co_await inbound.asyncPop(); }
  asio::awaitable<Error> WritePacket(Packet p) override {
    if (gate && held) co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    if (inbound.closed()) co_return ErrClosed;
    sent.push_back(p);
    bool icmpEcho = p.size() >= 28 && p[9] == 1 && p[20] == 8;
    if (icmpEcho) {
      ++probes;
      if (answer) {
        // Echo reply: swap the addresses, type 0, checksum adjusted for the type change.
        Packet r = p;
        std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
        r[20] = 0;
        uint32_t sum = (uint32_t(r[22]) << 8 | r[23]) + 0x0800;
        sum = (sum & 0xffff) + (sum >> 16);
        r[22] = uint8_t(sum >> 8);
        r[23] = uint8_t(sum);
        inbound.tryPush(std::move(r));
      }
    } else if (reflect) {
      Packet r = p;
      std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
      inbound.tryPush(std::move(r));
    }
    co_return nullptr;
  }
  Error Close() override {
    inbound.close();
    release();
    return nullptr;
  }
  // Makes writes wait until release().
  void hold(asio::io_context& io) {
    gate = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    held = true;
  }
  void release() {
    held = false;
    if (gate) gate->cancel();
  }
  std::unique_ptr<asio::steady_timer> gate;
  bool held = false;
  bool answer, reflect;
  PacketQueue inbound;
  std::vector<Packet> sent;
  int probes = 0;
};

struct Rig {
  asio::io_context io;
  std::shared_ptr<ScaledClock> clock = std::make_shared<ScaledClock>(200);
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::vector<std::string> states;
  std::vector<Error> stateErrors;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  int dials = 0;
  std::function<Result<std::shared_ptr<Endpoint>>(int)> script;
  ContextPtr ctx;
  Canceler cancel;
  std::optional<Error> result;
  RecoveryPolicy policy;

  Rig() {
    std::tie(ctx, cancel) = Context::withCancel(nullptr);
    policy.clock = clock;
    policy.OnState = [this](SupervisorState s, const Error& e) {
      states.push_back(stateWord(s));
      stateErrors.push_back(e);
    };
  }
  std::shared_ptr<FakeSession> session(bool answerProbe, bool reflect) {
    auto s = std::make_shared<FakeSession>(answerProbe, reflect);
    sessions.push_back(s);
    return s;
  }
  void start(std::vector<IPAddr> assigned) {
    DialFunc dial = [this](ContextPtr) -> asio::awaitable<Result<std::shared_ptr<Endpoint>>> {
      co_return script(dials++);
    };
    asio::co_spawn(
        io,
        [this, assigned, dial]() -> asio::awaitable<void> {
          result = co_await Supervise(ctx, device, assigned, dial, policy);
        },
        asio::detached);
  }
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(1ms);
    }
    return true;
  }
  void stop() {
    cancel();
    EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
  }
  int count(const std::string& s) const { return int(std::count(states.begin(), states.end(), s)); }
};

const Error ErrRefused = makeError("connection refused");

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
    r.script = [](int) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
    r.start(c.assigned);
    ASSERT_TRUE(r.runUntil([&] { return r.result.has_value(); })) << c.name;
    EXPECT_EQ(*r.result, c.want) << c.name;
    EXPECT_TRUE(r.states.empty()) << c.name;
    EXPECT_EQ(r.device->closes, 1) << c.name;
  }
  Rig r;
  std::vector<IPAddr> one{ip("10.1.2.3")};
  asio::co_spawn(
      r.io,
      [&]() -> asio::awaitable<void> {
        r.result = co_await Supervise(r.ctx, nullptr, one, nullptr, r.policy);
      },
      asio::detached);
  r.io.run();
  EXPECT_EQ(*r.result, ErrNoDevice);
}

TEST(Supervise, FailedDialsBackOffWithJitterWithinBounds) {
  Rig r;
  r.script = [](int) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.count("backoff") >= 9; }, 20000ms));
  r.stop();
  std::vector<std::pair<double, double>> bounds = {{250, 312.5}, {375, 625},    {750, 1250},
                                                   {1500, 2500}, {3000, 5000},  {6000, 10000},
                                                   {11250, 15000}, {11250, 15000}};
  auto asked = r.clock->requested();
  ASSERT_GE(asked.size(), bounds.size());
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
  r.runUntil([] { return false; }, 100ms);  // 20 s of clock time
  EXPECT_EQ(r.dials, 1) << "no redial while blocked";
  r.policy.Wake->post();
  ASSERT_TRUE(r.runUntil([&] { return r.count("blocked") == 2; }));
  EXPECT_EQ(r.dials, 2);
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
  EXPECT_EQ(r.states, (std::vector<std::string>{"dialing", "online", "dialing", "online"}));
  EXPECT_TRUE(r.sessions[0]->inbound.closed()) << "the old session is closed";
  r.stop();
}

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
  r.sessions[0]->inbound.tryPush(udp("8.8.8.8", "10.1.2.3", 4));
  ASSERT_TRUE(r.runUntil([&] { return r.device->delivered.size() == 2; }));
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
  for (int i = 1; i <= n; ++i) r.device->backlog.push_back(tagged(i));
  r.device->fromOS.tryPush(tagged(0));  // wakes the waiting reader
}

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
  for (int i = 0; i < 17; ++i) EXPECT_EQ(r.sessions[0]->sent[size_t(i)].back(), uint8_t(i));
  // Later packets flow again.
  r.device->fromOS.tryPush(tagged(99));
  ASSERT_TRUE(r.runUntil([&] { return r.sessions[0]->sent.size() == 18; }));
  EXPECT_EQ(r.sessions[0]->sent.back().back(), 99);
  r.stop();
}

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
  r.policy.clock = r.clock;
  r.policy.VerifyPath = true;
  std::vector<bool> pings;
  r.policy.OnPing = [&](std::optional<Clock::Duration>, bool ok) { pings.push_back(ok); };
  r.script = [&](int) { return Result<std::shared_ptr<Endpoint>>(r.session(true, true)); };
  r.start({ip("10.1.2.3")});
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 1 && !pings.empty(); }));
  EXPECT_EQ(pings, std::vector<bool>{true});
  EXPECT_TRUE(r.device->delivered.empty()) << "the probe's reply is not the system's";
  ASSERT_FALSE(r.sessions[0]->sent.empty());
  auto probe = r.sessions[0]->sent[0];
  EXPECT_EQ(packet::Addresses(probe).destination, ip("10.1.2.1")) << "sent to the managed gateway";
  r.stop();
}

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

namespace nv::core {
namespace {

// Maintain over the same fakes: the connect of each attempt is scripted.
struct MaintainRig : Rig {
  std::vector<std::string> transports;
  std::function<Result<std::shared_ptr<Endpoint>>(Options&)> connectScript;
  RecoveryOptions recovery;
  Options options;

  MaintainRig() {
    // Health ticks drive these cases: a slower clock leaves room on a loaded machine.
    clock = std::make_shared<ScaledClock>(20);
    policy.clock = clock;
    recovery.clock = clock;
    recovery.OnState = [this](SupervisorState s, const Error& e) {
      states.push_back(stateWord(s));
      stateErrors.push_back(e);
    };
    options.Transport = "h3-h2";
    options.Assigned = {ip("10.1.2.3")};
    options.DialAddress = "192.0.2.10:443";
  }
  void startMaintain() {
    ConnectFunc connect = [this](ContextPtr, Options o) -> asio::awaitable<Result<std::shared_ptr<Session>>> {
      transports.push_back(o.Transport);
      ++dials;
      co_return connectScript(o);
    };
    asio::co_spawn(
        io,
        [this, connect]() -> asio::awaitable<void> {
          result = co_await MaintainWith(ctx, device, options, recovery, connect);
        },
        asio::detached);
  }
};

TEST(Maintain, StartupWindowIsBounded) {
  struct Case {
    std::chrono::milliseconds given;
    Clock::Duration want;
  } cases[] = {{0ms, 30s}, {-5ms, 30s}, {31s, 30s}, {1ms, 1ms}, {5s, 5s}};
  for (auto& c : cases) {
    MaintainRig r;
    r.recovery.AutoStart = true;
    r.recovery.AutoTimeout = c.given;
    r.connectScript = [](Options&) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
    r.startMaintain();
    ASSERT_TRUE(r.runUntil([&] { return !r.clock->requested().empty(); }));
    EXPECT_EQ(r.clock->requested().front(), c.want) << c.given.count();
    r.stop();
  }
}

TEST(Maintain, RefreshFailureBlocksAsPolicy) {
  MaintainRig r;
  r.recovery.Refresh = [](const Options&) -> Result<Options> { return makeError("profile"); };
  r.connectScript = [](Options&) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
  r.startMaintain();
  ASSERT_TRUE(r.runUntil([&] { return r.count("blocked") == 1; }));
  EXPECT_EQ(r.dials, 0) << "the refresh fails the dial before any connect";
  EXPECT_TRUE(is(r.stateErrors.back(), ErrPolicy));
  EXPECT_NE(errorText(r.stateErrors.back()).find("profile refresh failed"), std::string::npos);
  r.stop();
}

TEST(Maintain, SilentHttp3FallsBackToHttp2OnceThenTriesBothAgain) {
  MaintainRig r;
  r.recovery.AutoStart = true;
  r.recovery.AutoTimeout = 30s;
  std::vector<std::string> carriers;
  r.options.OnCarrier = [&](Transport t, const std::string& phase, const std::string&, std::chrono::milliseconds,
                            const Error&) { carriers.push_back(std::string(transportWord(t)) + " " + phase); };
  r.connectScript = [&](Options& o) -> Result<std::shared_ptr<Endpoint>> {
    // First HTTP/3 connects but carries nothing; then HTTP/2 works.
    bool h3 = r.dials == 1;
    if (o.OnConnect) o.OnConnect(h3 ? Transport::h3 : Transport::h2, std::chrono::milliseconds(5));
    return Result<std::shared_ptr<Endpoint>>(r.session(!h3, !h3));
  };
  r.startMaintain();
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 1; }, 10000ms));
  ASSERT_EQ(r.transports.size(), 2u);
  EXPECT_EQ(r.transports[0], "h3-h2");
  EXPECT_EQ(r.transports[1], "h2") << "the dial after a silent HTTP/3 session uses HTTP/2";
  EXPECT_EQ(carriers, std::vector<std::string>{"h3 fallback"});
  EXPECT_EQ(r.count("blocked"), 0) << "retried inside the startup window";
  r.sessions[1]->Close();  // the HTTP/2 session ends later
  ASSERT_TRUE(r.runUntil([&] { return r.dials >= 3; }, 10000ms));
  EXPECT_EQ(r.transports[2], "h3-h2") << "and the next dial tries both again";
  r.stop();
}

}  // namespace
}  // namespace nv::core
