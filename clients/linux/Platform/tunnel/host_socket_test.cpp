// The host socket within one process: the frame reader, the server's rules for bad peers, and
// the application's client against a small in-test host.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include "clients/linux/Platform/tunnel/frame.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Platform/tunnel/host_server.hpp"
#include "clients/linux/Platform/tunnel/socket_io.hpp"
#include "tests/support/temp_dir.hpp"

using namespace nv::platform;
using namespace std::chrono_literals;
using wire::Json;
namespace fs = std::filesystem;

namespace {

using nv::testing::TempDir;

// Drives the frame reader directly with chosen byte splits, then runs a real server on a socket in
// a temporary directory, with raw descriptors as ill-behaved peers and the application's client as
// a well-behaved one. The in-memory handler is called on the server's connection threads and
// pushes from the test's thread, so its mutex guards the list and the subscribers. Tests that need
// other limits stop the fixture's server before they start their own.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes framed(std::string_view s) { return *frame::encode(bytes(s), 1 << 20); }

// A host that keeps one configuration list in memory and answers each op plainly.
class TinyHost final : public HostServer::Handler {
 public:
  std::mutex mu;
  std::vector<wire::Configuration> configs;
  // Channels are kept after their subscribe request returns, so that push can reach them later.
  std::vector<std::shared_ptr<HostChannel>> subscribers;
  int requests = 0;

  // Updates the stored status before sending the event, so a list request made after the event
  // already shows the new value.
  void push(const std::string& id, VPNStatus s) {
    std::lock_guard lk(mu);
    for (auto& c : configs)
      if (c.id == id) c.status = s;
    for (auto& ch : subscribers) ch->send({{"event", "status"}, {"id", id}, {"status", int(s)}});
  }

  void request(const std::shared_ptr<HostChannel>& ch, const Json& r) override {
    std::lock_guard lk(mu);
    ++requests;
    // A request without an op reads as an empty string and ends in the refusal below.
    auto op = r.value("op", "");
    if (op == "list") {
      Json list = Json::array();
      for (auto& c : configs) list.push_back(wire::encode(c));
      ch->send(wire::ok({{"configurations", list}}));
    } else if (op == "save") {
      auto c = wire::decodeConfiguration(r.at("configuration"));
      // An empty identifier marks a new configuration: the first one saved into an empty list
      // becomes "c1".
      if (c.id.empty()) c.id = "c" + std::to_string(configs.size() + 1);
      // Saving a known identifier replaces the entry and moves it to the end of the list.
      std::erase_if(configs, [&](auto& x) { return x.id == c.id; });
      configs.push_back(c);
      ch->send(wire::ok({{"configuration", wire::encode(c)}}));
    } else if (op == "subscribe") {
      subscribers.push_back(ch);
      ch->send(wire::ok());
    } else if (op == "lastError") {
      ch->send(wire::ok());
    } else {
      ch->send(wire::refusal("unknown request"));
    }
  }
};

// Whether the peer closed the connection (within a second).
bool closedByPeer(int fd) {
  // A readable socket can mean data or the end of the stream; only a recv of 0 bytes is the end,
  // so a peer that sent something does not count as closed.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Members are destroyed in reverse order, so the server and its threads end before the handler
// they call and the directory that holds the socket.
class Socket : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path path = tmp.path / "run" / "tunnel.sock";
  TinyHost handler;
  std::unique_ptr<HostServer> server;
  void SetUp() override { start(); }
  // A running server must be reset first. Otherwise the new one would bind the path before the
  // assignment destroys the old one, whose destructor then removes the new socket file.
  void start(HostServer::Limits limits = {}) {
    server = std::make_unique<HostServer>(path, handler, 0666, 0755, limits);
  }
  HostTunnelManagers client() { return HostTunnelManagers({.socket = path, .timeout = 2s}); }
};

}  // namespace

TEST(Frames, WholeFramesInStreamOrderHoweverTheBytesArrive) {
  Bytes stream;
  // The empty string checks that a header announcing zero bytes yields a frame of its own. The
  // stream is 7 + 4 + 9 = 20 bytes long.
  for (auto s : {"one", "", "three"}) {
    auto f = framed(s);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Chunks of 1 and 3 bytes split the four-byte headers, 5 bytes carry a header with the start of
  // a body, and the last size delivers the three frames at once.
  for (size_t chunk : {size_t(1), size_t(3), size_t(5), stream.size()}) {
    frame::Reader r(16);
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      EXPECT_TRUE(r.feed({stream.data() + at, std::min(chunk, stream.size() - at)}));
      while (auto f = r.next()) got.emplace_back(f->begin(), f->end());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"})) << chunk;
    EXPECT_EQ(r.pending(), 0u);
  }
}

TEST(Frames, AHeaderAboveTheLimitBreaksTheStreamAtOnce) {
  frame::Reader r(8);
  // Eight bytes are exactly the limit and still pass.
  auto ok = framed("12345678");
  EXPECT_TRUE(r.feed(ok));
  // Nine bytes announced: refused as soon as the header is whole, before any body byte.
  uint8_t head[4] = {0, 0, 0, 9};
  EXPECT_FALSE(r.feed(head));
  EXPECT_TRUE(r.broken());
  // The frame before it still comes out; nothing after it does.
  ASSERT_TRUE(r.next());
  EXPECT_FALSE(r.next());
  // A broken reader refuses even a well-formed frame, since it no longer knows where a frame
  // starts.
  EXPECT_FALSE(r.feed(framed("x")));
  EXPECT_FALSE(frame::encode(bytes("123456789"), 8));
}

TEST_F(Socket, ABadPeerLosesOnlyItsOwnConnection) {
  // The first two cases are complete frames that fail at parsing. The last is a bare header
  // announcing 0x600001, or 6291457, bytes, so it must be refused without a body.
  struct Case {
    const char* name;
    Bytes sent;
  } cases[] = {
      {"not JSON", framed("status-v1")},
      {"a JSON array", framed("[1,2]")},
      {"oversized", {0x00, 0x60, 0x00, 0x01}},
  };
  for (auto& c : cases) {
    io::Fd good(io::connectTo(path));
    io::Fd bad(io::connectTo(path));
    ASSERT_GE(bad.fd, 0);
    ASSERT_EQ(::send(bad.fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    EXPECT_TRUE(closedByPeer(bad.fd)) << c.name;
    // The other connection, open all along, is still served.
    ASSERT_TRUE(io::writeFrame(good.fd, bytes(R"({"op":"list"})"), wire::frameLimit));
    frame::Reader reader(wire::frameLimit);
    auto reply = io::readFrame(good.fd, reader, io::Clock::now() + 2s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_TRUE(wire::parse(*reply).at("ok").get<bool>());
  }
}

TEST_F(Socket, AnUnfinishedFrameIsCutOffButAnIdleConnectionStays) {
  server.reset();
  start({.frameTime = 300ms});
  io::Fd idle(io::connectTo(path));
  io::Fd slow(io::connectTo(path));
  auto f = framed(R"({"op":"list"})");
  // Six bytes are the four-byte header and two of the 13 body bytes, so the server sees a frame
  // begun but not finished.
  ASSERT_EQ(::send(slow.fd, f.data(), 6, MSG_NOSIGNAL), 6);
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(::send(slow.fd, f.data() + 6, 1, MSG_NOSIGNAL), 1);  // trickling does not extend the time
  EXPECT_TRUE(closedByPeer(slow.fd));
  pollfd p{idle.fd, POLLIN, 0};
  // A poll result of 0 means neither data nor a hang-up: the idle connection began no frame, so no
  // deadline runs for it.
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  ASSERT_TRUE(io::writeFrame(idle.fd, bytes(R"({"op":"list"})"), wire::frameLimit));
  frame::Reader reader(wire::frameLimit);
  EXPECT_TRUE(io::readFrame(idle.fd, reader, io::Clock::now() + 2s));
}

TEST_F(Socket, ConnectionsBeyondThePeersLimitAreClosed) {
  server.reset();
  // The total of 8 is out of reach here, so it is the per-user limit of 2 that closes the third
  // connection.
  start({.connections = 8, .perUser = 2});
  // Connected from left to right, so c is the one over the limit. Its connect can still succeed,
  // because the kernel queues it before the server decides; the refusal shows as a close.
  io::Fd a(io::connectTo(path)), b(io::connectTo(path)), c(io::connectTo(path));
  EXPECT_TRUE(closedByPeer(c.fd));
  // Assigning an empty owner closes the first connection, and the server's thread then gives the
  // place back.
  a = io::Fd();
  // Once one closes, the next is taken.
  std::this_thread::sleep_for(100ms);
  io::Fd d(io::connectTo(path));
  ASSERT_TRUE(io::writeFrame(d.fd, bytes(R"({"op":"list"})"), wire::frameLimit));
  frame::Reader reader(wire::frameLimit);
  EXPECT_TRUE(io::readFrame(d.fd, reader, io::Clock::now() + 2s));
}

TEST_F(Socket, ClientSavesListsAndFollowsStatusUntilTheHostGoes) {
  auto managers = client();
  TunnelProviderManager m;
  m.providerBundleIdentifier = "app.neravel.vpn.PacketTunnel";
  m.serverAddress = "192.0.2.1:443";
  // A byte string, a negative integer and a flag check that each kind of value keeps its type on
  // the way to the host and back.
  m.providerConfiguration = ProviderConfiguration{{"neravel.key-id.v1", Bytes{1, 2, 3}}, {"n", int64_t(-5)}, {"f", true}};
  m.localizedDescription = "Neravel VPN";
  m.enabled = true;
  managers.save(m);
  ASSERT_EQ(m.identifier, "c1");
  ASSERT_TRUE(m.connection);
  auto all = managers.loadAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].providerConfiguration, m.providerConfiguration);
  EXPECT_EQ(all[0].serverAddress, m.serverAddress);
  EXPECT_TRUE(all[0].enabled);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> changes;
  // The callback runs on another thread, hence the lock. The subscription is declared after what
  // the callback uses, so it ends before those go.
  auto sub = managers.observeStatus([&](const std::string& id) {
    std::lock_guard lk(mu);
    changes.push_back(id);
    cv.notify_all();
  });
  // Subscribing happens in the background; a push before the host has registered the channel would
  // reach nobody, so this waits up to about a second.
  for (int i = 0; i < 100 && handler.subscribers.empty(); ++i) std::this_thread::sleep_for(10ms);
  handler.push("c1", VPNStatus::connected);
  {
    std::unique_lock lk(mu);
    // The predicate also covers a change that arrived before the wait began.
    ASSERT_TRUE(cv.wait_for(lk, 2s, [&] { return !changes.empty(); }));
  }
  EXPECT_EQ(m.connection->status(), VPNStatus::connected);

  // The host vanishes under a running tunnel: down, with an error of the client's own.
  server.reset();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 2s, [&] { return changes.size() >= 2; }));
  }
  EXPECT_EQ(m.connection->status(), VPNStatus::disconnected);
  // The error is delivered on another thread; the promise brings it back to the test.
  std::promise<std::optional<DisconnectError>> last;
  m.connection->fetchLastDisconnectError([&](auto e) { last.set_value(e); });
  auto e = last.get_future().get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "hostEnded");
  try {
    managers.loadAll();
    FAIL() << "a host that is gone answered";
  } catch (const ProviderError& err) {
    EXPECT_EQ(err.reason(), ProviderError::Reason::unreachable);
  }
}
