// The reconnect supervisor over real sessions to the test exit servers (HTTP/2, and HTTP/3
// through a UDP relay that can cut the path): redials and backoff, blocked refusals, wakes,
// silent and wedged sessions, path checks, address filtering and the gateway probe.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/errors.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/maintain.hpp"
#include "core/supervise.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/exitserver_h3/exit_server.hpp"
#include "tests/support/udp_relay.hpp"

namespace nv::core {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nv::testing::h2::ExitScript;
using nv::testing::h2::ExitServer;

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

Packet udp(const char* src, const char* dst, uint32_t tag) {
  std::vector<uint8_t> payload(8 + 8, 0);
  payload[0] = 0x13, payload[1] = 0x88, payload[2] = 0x00, payload[3] = 0x35;
  payload[5] = uint8_t(payload.size());
  for (int i = 0; i < 4; ++i) payload[8 + i] = uint8_t(tag >> (8 * i));
  return packet::Datagram(ip(src), ip(dst), 17, payload);
}

uint32_t tagOf(const Packet& p) {
  uint32_t t = 0;
  for (int i = 0; i < 4; ++i) t |= uint32_t(p[28 + i]) << (8 * i);
  return t;
}

// The operating system's side: packets it sends, and what the tunnel gives it.
class Device : public Endpoint {
 public:
  Device() : fromOS(1024) {}
  asio::awaitable<Result<Packet>> ReadPacket() override { co_return co_await fromOS.asyncPop(); }
  asio::awaitable<Error> WritePacket(Packet p) override {
    std::lock_guard lk(mu);
    delivered.push_back(std::move(p));
    co_return nullptr;
  }
  Error Close() override {
    fromOS.close();
    return nullptr;
  }
  std::vector<Packet> got() {
    std::lock_guard lk(mu);
    return delivered;
  }
  PacketQueue fromOS;
  std::mutex mu;
  std::vector<Packet> delivered;
};

struct Rig {
  ExitServer server;
  // HTTP/3 instead, when useH3() was called: the exit server behind a relay.
  std::unique_ptr<testing::h3::ExitServerH3> h3;
  std::unique_ptr<testing::UdpRelay> relay;
  // Ten times faster than real time: quick, yet with room for a loaded machine.
  std::shared_ptr<ScaledClock> clock;
  std::shared_ptr<Device> device = std::make_shared<Device>();
  asio::io_context io;
  std::thread thread;
  ContextPtr ctx;
  Canceler cancel;
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<Error> errors;
  std::vector<Clock::TimePoint> times;  // of each state, on the supervisor's clock
  std::vector<std::string> checks;      // words of requested path checks
  std::vector<std::pair<std::optional<Clock::Duration>, bool>> pings;
  std::atomic<bool> done{false};
  RecoveryOptions recovery;
  Options options;
  // Offers a packet towards the tunnel every few milliseconds while set.
  std::atomic<bool> offering{false};
  std::thread traffic;

  explicit Rig(int scale = 10) : clock(std::make_shared<ScaledClock>(scale)) {
    std::tie(ctx, cancel) = Context::withCancel(nullptr);
    options.Origin = server.origin();
    options.Token = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
    options.TrustPEM = server.caPEM();
    options.DialAddress = server.address();
    options.Transport = TransportChoice::h2;
    options.Assigned = {ip("10.8.0.2")};
    recovery.clock = clock;
    recovery.Wake = std::make_shared<Signal>();
    recovery.OnState = [this](SupervisorState s, const Error& e) {
      std::lock_guard lk(mu);
      states.push_back(stateWord(s));
      errors.push_back(e);
      times.push_back(clock->now());
    };
  }
  // Requested path checks and the gateway ping, as the engine host asks for them.
  void watchChecks() {
    recovery.CheckPath = std::make_shared<Signal>();
    recovery.OnPathCheck = [this](PathVerdict v) {
      std::lock_guard lk(mu);
      checks.push_back(pathVerdictWord(v));
    };
    recovery.OnPing = [this](std::optional<Clock::Duration> rtt, bool ok) {
      std::lock_guard lk(mu);
      pings.emplace_back(rtt, ok);
    };
  }
  std::vector<std::pair<std::optional<Clock::Duration>, bool>> pingResults() {
    std::lock_guard lk(mu);
    return pings;
  }
  ~Rig() {
    stop();
    offering = false;
    if (traffic.joinable()) traffic.join();
  }
  // Sessions go to an HTTP/3 exit server that reflects packets and answers the gateway probe.
  void useH3(testing::h3::ExitScript script = {}) {
    h3 = std::make_unique<testing::h3::ExitServerH3>();
    script.assign = {ip("10.8.0.2")};
    h3->setScript(script);
    relay = std::make_unique<testing::UdpRelay>(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), h3->port()));
    options.Origin = "https://exit.test";
    options.TrustPEM = h3->pki().caPEM;
    options.DialAddress = relay->address();
    options.Transport = TransportChoice::h3;
  }
  void offer() {
    offering = true;
    traffic = std::thread([this] {
      for (uint32_t tag = 1; offering; ++tag) {
        device->fromOS.tryPush(udp("10.8.0.2", "8.8.8.8", tag));
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void start() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          co_await Maintain(ctx, device, options, recovery);
          done = true;
        },
        asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  int count(const std::string& s) {
    std::lock_guard lk(mu);
    return int(std::count(states.begin(), states.end(), s));
  }
  std::string last() {
    std::lock_guard lk(mu);
    return states.empty() ? "" : states.back();
  }
  Error lastError() {
    std::lock_guard lk(mu);
    return errors.empty() ? nullptr : errors.back();
  }
  std::vector<std::string> checkWords() {
    std::lock_guard lk(mu);
    return checks;
  }
  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !pred();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

TEST(SupervisorExit, CutSessionsAreRedialledWithTheBackoffSequence) {
  Rig r;
  ExitScript cut;
  cut.endAfterBody = true;  // the response ends right after its headers
  r.server.setScript(cut);
  r.start();
  ASSERT_TRUE(Rig::waitFor([&] { return r.count("backoff") >= 5; }, 20s));
  r.stop();
  std::vector<std::pair<double, double>> bounds = {{250, 312.5}, {375, 625}, {750, 1250}, {1500, 2500}, {3000, 5000}};
  // Every online session also arms its 5 s health tick on the clock: those are not backoffs.
  std::vector<Clock::Duration> asked;
  for (auto d : r.clock->requested())
    if (d != 5s) asked.push_back(d);
  ASSERT_GE(asked.size(), bounds.size());
  for (size_t i = 0; i < bounds.size(); ++i) {
    double ms = std::chrono::duration<double, std::milli>(asked[i]).count();
    EXPECT_GE(ms, bounds[i].first) << i;
    EXPECT_LE(ms, bounds[i].second) << i;
  }
  EXPECT_GE(r.server.connections(), 5u);
  EXPECT_GE(r.count("online"), 5);
}

TEST(SupervisorExit, RefusalBlocksUntilAWake) {
  Rig r;
  ExitScript refuse;
  refuse.status = 403;
  r.server.setScript(refuse);
  r.start();
  ASSERT_TRUE(Rig::waitFor([&] { return r.count("blocked") == 1; }));
  EXPECT_TRUE(is(r.lastError(), ErrAdmission));
  std::this_thread::sleep_for(300ms);  // 3 s of the supervisor's clock
  EXPECT_EQ(r.server.connections(), 1u) << "no redial while blocked";
  r.recovery.Wake->post();
  ASSERT_TRUE(Rig::waitFor([&] { return r.count("blocked") == 2; }));
  EXPECT_EQ(r.server.connections(), 2u);
}

TEST(SupervisorExit, WakeRedialsAtOnceAndFiltersBothWays) {
  Rig r;
  r.recovery.VerifyPath = true;  // the gateway probe must be answered first
  r.start();
  ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == 1; }));
  r.device->fromOS.tryPush(udp("10.9.9.9", "8.8.8.8", 1));  // not ours: never sent
  r.device->fromOS.tryPush(udp("10.8.0.2", "8.8.8.8", 2));
  ASSERT_TRUE(Rig::waitFor([&] { return !r.device->got().empty(); }));
  std::this_thread::sleep_for(50ms);
  for (const auto& p : r.device->got()) {
    auto a = packet::Addresses(p);
    EXPECT_NE(a.source, ip("10.8.0.1")) << "the probe's reply stays inside";
    EXPECT_EQ(tagOf(p), 2u);
  }
  for (const auto& req : r.server.seen())
    for (const auto& p : req.packets) EXPECT_NE(packet::Addresses(p).source, ip("10.9.9.9"));

  r.recovery.Wake->post();  // a path change
  ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == 2; }));
  EXPECT_EQ(r.count("backoff"), 0) << "redialled at once";
  EXPECT_EQ(r.server.connections(), 2u);
}

TEST(SupervisorExit, SilentSessionIsUnresponsive) {
  Rig r;
  r.recovery.VerifyPath = true;
  ExitScript silent;
  silent.silentAfterHeaders = true;
  silent.reflect = false;  // not even a probe that came with the request is answered
  r.server.setScript(silent);
  r.start();
  ASSERT_TRUE(Rig::waitFor([&] { return r.count("backoff") >= 1; }));
  EXPECT_TRUE(is(r.lastError(), ErrPathUnresponsive)) << errorText(r.lastError());
  EXPECT_EQ(r.count("online"), 0);
}

// Many cut and redial cycles with packets flowing: after each session is up, every packet
// sent comes back exactly once and in order. The ThreadSanitizer run covers this test too.
TEST(SupervisorExit, StressCutsWithPacketsFlowing) {
  Rig r;
  r.start();
  uint32_t tag = 100;
  for (int cycle = 0; cycle < 12; ++cycle) {
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == cycle + 1 && r.last() == "online"; }, 20s)) << cycle;
    size_t before = r.device->got().size();
    std::vector<uint32_t> sent;
    for (int i = 0; i < 40; ++i) {
      sent.push_back(++tag);
      r.device->fromOS.tryPush(udp("10.8.0.2", "8.8.8.8", tag));
      ASSERT_TRUE(Rig::waitFor([&] { return r.device->got().size() == before + sent.size(); })) << cycle << " " << i;
    }
    auto got = r.device->got();
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(tagOf(got[before + i]), sent[i]) << cycle;
    r.recovery.Wake->post();
  }
}

// The receive path of an HTTP/3 session freezes (nothing reaches the client any more) while
// the device goes on offering packets: with or without health verification the supervisor
// finds the session quiet, checks it, ends it as unresponsive and dials again once the path
// is back. The QUIC connection itself would wait 45 s for its idle time-out.
TEST(SupervisorExit, WedgedHttp3SessionEndsUnresponsiveAndIsRedialled) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "health verified" : "no health verification");
    Rig r;
    r.useH3();
    r.watchChecks();
    r.recovery.VerifyPath = verify;
    r.offer();
    r.start();
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == 1; }, 20s));
    ASSERT_TRUE(Rig::waitFor([&] { return !r.device->got().empty(); }));
    r.relay->blackout(testing::UdpRelay::Way::toClient, true);
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("backoff") == 1; }, 20s));
    EXPECT_TRUE(is(r.lastError(), ErrPathUnresponsive)) << errorText(r.lastError());
    EXPECT_TRUE(r.checkWords().empty()) << "the supervisor's own check is not told";
    r.relay->blackout(testing::UdpRelay::Way::toClient, false);
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == 2; }, 20s));
    size_t before = r.device->got().size();
    EXPECT_TRUE(Rig::waitFor([&] { return r.device->got().size() > before + 10; })) << "the new session carries";
  }
}

// Requested checks: told "healthy" on a working session; "unsupported" while the probe has
// not been answered; dropped while a verified session is not yet online; and "unresponsive"
// after two probe periods on a session whose return path is cut, which then redials at once.
TEST(SupervisorExit, RequestedPathChecks) {
  {
    SCOPED_TRACE("working session");
    Rig r;
    r.watchChecks();
    r.recovery.VerifyPath = true;
    r.start();
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == 1; }));
    r.recovery.CheckPath->post();
    ASSERT_TRUE(Rig::waitFor([&] { return !r.checkWords().empty(); }));
    EXPECT_EQ(r.checkWords(), std::vector<std::string>{"healthy"});
  }
  ExitScript silent;
  silent.silentAfterHeaders = true;
  silent.reflect = false;
  {
    SCOPED_TRACE("probe never answered");
    Rig r;
    r.watchChecks();
    r.server.setScript(silent);
    r.start();
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == 1; }));
    r.recovery.CheckPath->post();
    ASSERT_TRUE(Rig::waitFor([&] { return !r.checkWords().empty(); }));
    EXPECT_EQ(r.checkWords(), std::vector<std::string>{"unsupported"});
  }
  {
    SCOPED_TRACE("verified session not yet online");
    Rig r;
    r.watchChecks();
    r.recovery.VerifyPath = true;
    r.server.setScript(silent);
    r.start();
    ASSERT_TRUE(Rig::waitFor([&] { return !r.server.seen().empty(); }));
    std::this_thread::sleep_for(30ms);  // the answer is in and the session installed
    r.recovery.CheckPath->post();
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("backoff") == 1; }));
    EXPECT_TRUE(is(r.lastError(), ErrPathUnresponsive));
    EXPECT_EQ(r.count("online"), 0);
    EXPECT_TRUE(r.checkWords().empty()) << "the request was dropped";
  }
  {
    SCOPED_TRACE("return path cut");
    Rig r;
    r.useH3();
    r.watchChecks();
    r.start();
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == 1; }, 20s));
    ASSERT_TRUE(Rig::waitFor([&] { return !r.pingResults().empty(); }));
    ASSERT_TRUE(r.pingResults()[0].second) << "the probe was answered";
    uint64_t echoes = r.h3->echoes();
    r.relay->blackout(testing::UdpRelay::Way::toClient, true);
    r.recovery.CheckPath->post();
    ASSERT_TRUE(Rig::waitFor([&] { return !r.checkWords().empty(); }));
    EXPECT_EQ(r.checkWords(), std::vector<std::string>{"unresponsive"});
    EXPECT_EQ(r.h3->echoes(), echoes + 2) << "the probe was offered twice";
    r.relay->blackout(testing::UdpRelay::Way::toClient, false);
    ASSERT_TRUE(Rig::waitFor([&] { return r.count("online") == 2; }, 20s));
    EXPECT_EQ(r.count("backoff"), 0) << "redialled at once";
  }
}

// The gateway probe's reply counts only within 3 s of the request: at 1.5 s it is the ping,
// at 5 s the ping is unavailable. The clock runs five times fast here, for room either side.
TEST(SupervisorExit, GatewayProbeAnswersCountWithinThreeSeconds) {
  for (auto delay : {300ms, 1000ms}) {
    SCOPED_TRACE(delay.count());
    Rig r(5);
    testing::h3::ExitScript slow;
    slow.echoDelay = delay;
    r.useH3(slow);
    r.watchChecks();
    r.start();
    ASSERT_TRUE(Rig::waitFor([&] { return !r.pingResults().empty(); }, 20s));
    auto [rtt, ok] = r.pingResults()[0];
    if (delay == 300ms) {
      ASSERT_TRUE(ok);
      ASSERT_TRUE(rtt);
      EXPECT_GE(*rtt, 1400ms);
      EXPECT_LT(*rtt, 3s);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(rtt);
    }
  }
}

// Cut sessions grow the backoff; a session that then carries for longer than the largest
// backoff (here until the supervisor finds it quiet, some 20 s) starts it again at 250 ms.
TEST(SupervisorExit, BackoffStartsAgainAfterALongSession) {
  Rig r;
  ExitScript cut;
  cut.endAfterBody = true;
  r.server.setScript(cut);
  r.offer();
  r.start();
  ASSERT_TRUE(Rig::waitFor([&] { return r.count("backoff") >= 4; }, 20s));
  ExitScript silent;
  silent.silentAfterHeaders = true;
  silent.reflect = false;
  r.server.setScript(silent);
  // The first backoff with ErrPathUnresponsive follows the long session.
  auto unresponsive = [&]() -> int {
    std::lock_guard lk(r.mu);
    for (size_t i = 0; i < r.states.size(); ++i)
      if (r.states[i] == "backoff" && is(r.errors[i], ErrPathUnresponsive)) return int(i);
    return -1;
  };
  ASSERT_TRUE(Rig::waitFor([&] { return unresponsive() >= 0 && r.count("dialing") > r.count("backoff"); }, 30s));
  size_t at = size_t(unresponsive());
  std::lock_guard lk(r.mu);
  ASSERT_LT(at + 1, r.states.size());
  ASSERT_EQ(r.states[at + 1], "dialing");
  // The pause before the dial after the long session, and before the one that started it.
  auto pauseBefore = [&](size_t dial) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(r.times[dial] - r.times[dial - 1]);
  };
  EXPECT_LT(pauseBefore(at + 1), 700ms);
  size_t longDial = at;
  while (longDial > 0 && r.states[longDial] != "dialing") --longDial;
  ASSERT_GT(longDial, 0u);
  EXPECT_EQ(r.states[longDial - 1], "backoff");
  EXPECT_GE(pauseBefore(longDial), 1400ms) << "the backoff had grown";
}

}  // namespace
}  // namespace nv::core
