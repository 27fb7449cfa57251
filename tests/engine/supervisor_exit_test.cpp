// The reconnect supervisor over real HTTP/2 sessions to the test exit server: redials and
// backoff, blocked refusals, wakes, silent sessions, address filtering and the gateway probe.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/maintain.hpp"
#include "core/supervise.hpp"
#include "tests/exitserver/exit_server.hpp"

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
  // Ten times faster than real time: quick, yet with room for a loaded machine.
  std::shared_ptr<ScaledClock> clock = std::make_shared<ScaledClock>(10);
  std::shared_ptr<Device> device = std::make_shared<Device>();
  asio::io_context io;
  std::thread thread;
  ContextPtr ctx;
  Canceler cancel;
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<Error> errors;
  std::atomic<bool> done{false};
  RecoveryOptions recovery;
  Options options;

  Rig() {
    std::tie(ctx, cancel) = Context::withCancel(nullptr);
    options.Origin = server.origin();
    options.Token = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
    options.TrustPEM = server.caPEM();
    options.DialAddress = server.address();
    options.Transport = "h2";
    options.Assigned = {ip("10.8.0.2")};
    recovery.clock = clock;
    recovery.Wake = std::make_shared<Signal>();
    recovery.OnState = [this](const std::string& s, const Error& e) {
      std::lock_guard lk(mu);
      states.push_back(s);
      errors.push_back(e);
    };
  }
  ~Rig() { stop(); }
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
  auto asked = r.clock->requested();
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

}  // namespace
}  // namespace nv::core
