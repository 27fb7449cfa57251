// The engine host with real launch requests: manual and automatic starts, interface binding
// and the direct echo.
#include "core/cmd/neravel/engine.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/cmd/neravel/test_launch.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/netns_pair.hpp"

namespace nv::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Built once for the file and shared as the base case: the automatic start accepts it with the
// matching route, and the refused cases change either this request or the route.
const std::string kLaunch = testlaunch::request();

// The engine's state folder for this run, removed at exit.
std::string stateDir() {
  static const nv::testing::TempDir dir("nv-host-profiles");
  return dir.path.string();
}

// The empty third argument selects the system roots, which a manual start accepts and the
// automatic test below sees refused. The bare profile shows that a plausible MTU of 1280 isn't
// enough to start an engine.
TEST(Engine, StartsFromRealLaunchRequests) {
  auto sys = Engine::start(testlaunch::request("203.0.113.5:443", 1400, ""), 1, stateDir(), std::nullopt);
  ASSERT_TRUE(sys) << "a manual start may use the system roots";
  EXPECT_EQ(sys.value->flow().mtu(), 1400);
  sys.value->close();
  EXPECT_EQ(Engine::start(R"({"profile":{"mtu":1280}})", 1, stateDir(), std::nullopt).err, mobileprofile::ErrProfile);
}

TEST(Engine, AutomaticStartOnlyForAllowedServers) {
  AutomaticRoute route{testlaunch::kServerID, "Server", 5000ms};
  auto ok = Engine::start(kLaunch, 1, stateDir(), route);
  ASSERT_TRUE(ok) << errorText(ok.err);
  ok.value->close();

  struct Case {
    const char* what;
    std::string launch;
    AutomaticRoute route;
  };
  // The first four cases keep the accepted route and change the launch request; the last two keep
  // kLaunch and change the route. Each expects the same ErrProfile, so the label printed on
  // failure is what tells them apart.
  const Case refused[] = {
      {"private dial address", testlaunch::request("10.1.2.3:443"), route},
      {"loopback dial address", testlaunch::request("127.0.0.1:443"), route},
      {"private origin", testlaunch::request("203.0.113.5:443", 1280, net::testdata::kCertA, "https://192.168.1.1"), route},
      {"system roots", testlaunch::request("203.0.113.5:443", 1280, ""), route},
      {"French name", kLaunch, {testlaunch::kServerID, "Paris FR", 5000ms}},
      {"no server id", kLaunch, {"server-1", "Server", 5000ms}},
  };
  for (const auto& c : refused) EXPECT_EQ(Engine::start(c.launch, 1, stateDir(), c.route).err, mobileprofile::ErrProfile) << c.what;
}

// Index 0 means no interface is in force, so bind() fails until path(1) supplies one. The new
// index applies to sockets bound afterwards; the one refused earlier keeps its option at 0.
TEST(Engine, BindUsesTheIndexInForceAtEachSocket) {
  auto e = Engine::start(kLaunch, 0, stateDir(), std::nullopt).value;
  ASSERT_TRUE(e);
  int before = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(e->bind("tcp", "203.0.113.5:443", before), netdev::ErrNetworkDown);
  e->path(1);
  int after = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(e->control()("udp", "[2001:db8::1]:443", after), nullptr);
  int bound = -1;
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockopt(after, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
  EXPECT_EQ(bound, 1);
  ASSERT_EQ(::getsockopt(before, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
  EXPECT_EQ(bound, 0) << "the refused socket was left alone";
  ::close(before);
  ::close(after);
  e->close();
}

// The listener is non-blocking so that accept() returns -1 at once when nothing has connected,
// instead of hanging the test. Its port is left at 0 for the kernel to choose, and getsockname()
// reads the choice back into sa for the target.
TEST(Engine, DialWithoutNetworkFailsBeforeAnyPacket) {
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lst, 4), 0);
  ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  AddrPort target(IPAddr::v4(127, 0, 0, 1), ntohs(sa.sin_port));

  auto e = Engine::start(kLaunch, 0, stateDir(), std::nullopt).value;
  ASSERT_TRUE(e);
  asio::io_context io;  // outlives the sockets it dials
  auto dial = [&] {
    // A finished run() leaves the context stopped. Without restart() the second dial's coroutine
    // would never run and f.get() would wait forever.
    io.restart();
    auto f = asio::co_spawn(io, e->dial(Context::background(), target), asio::use_future);
    io.run();
    return f.get();
  };
  EXPECT_EQ(dial().err, netdev::ErrNetworkDown);
  EXPECT_EQ(::accept(lst, nullptr, nullptr), -1) << "no connection reached the listener";
  e->path(1);  // loopback's index
  auto ok = dial();
  ASSERT_TRUE(ok) << errorText(ok.err);
  EXPECT_TRUE(ok.value->is_open());
  int peer = ::accept(lst, nullptr, nullptr);
  EXPECT_GE(peer, 0);
  ::close(peer);
  ::close(lst);
  e->close();
}

using EngineNetns = nv::testing::NetnsPair;

// Runs one echo to its end on a private context, bounded by a 5 s time-out. dst must be a valid
// address literal because the parse result is dereferenced unchecked; req is taken by value so
// that the caller can send the same request twice.
Result<Packet> ping(Engine& e, const char* dst, Packet req) {
  asio::io_context io;
  auto [ctx, cancel] = Context::withTimeout(nullptr, 5s);
  auto f = asio::co_spawn(io, e.ping(ctx, *IPAddr::parse(dst), std::move(req)), asio::use_future);
  io.run();
  cancel();
  return f.get();
}

TEST_F(EngineNetns, PingLeavesThroughThePhysicalInterface) {
  auto e = Engine::start(kLaunch, index_, stateDir(), std::nullopt).value;
  ASSERT_TRUE(e);
  // An ICMP echo request: type 8, code 0, a zero checksum, identifier 1, sequence number 5, then
  // four payload bytes. The reply must have type 0, and the comparison from byte 6 covers sequence
  // number and payload while skipping the checksum and the identifier.
  Packet req = {8, 0, 0, 0, 0, 1, 0, 5, 'n', 'e', 'r', 'a'};
  auto r = ping(*e, "10.231.0.2", req);
  ASSERT_TRUE(r) << errorText(r.err);
  EXPECT_EQ(r.value[0], 0);
  EXPECT_TRUE(std::equal(r.value.begin() + 6, r.value.end(), req.begin() + 6));
  e->path(0);
  EXPECT_EQ(ping(*e, "10.231.0.2", req).err, netdev::ErrNetworkDown);
  e->close();
}

}  // namespace
}  // namespace nv::host
