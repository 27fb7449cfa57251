// The router between the Linux kernel and real sockets: the test moves itself into a network
// namespace of its own, routes a "direct" prefix and an "other" prefix into a TUN device that
// the router serves, and maps every direct dial to a server on the namespace's loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/netstack/test_pair.hpp"
#include "core/internal/split/router.hpp"
#include "core/internal/split/router_testing.hpp"
#include "core/internal/netconn/socket.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/sockets.hpp"

namespace nv::split {
namespace {

using namespace testing;
using nv::testing::readToEnd;
namespace netns = nv::testing::netns;

// The TUN device as the router's packet device.
class TunDevice final : public core::Session {
 public:
  TunDevice(asio::io_context& io, int fd) : sd_(io, fd) {}
  asio::awaitable<Result<Packet>> ReadPacket() override {
    // Large enough for the biggest IP packet. A TUN read returns one whole packet, so the byte
    // count is the packet's length and no framing is needed.
    Packet buf(65536);
    auto [ec, n] = co_await sd_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ErrClosed;
    buf.resize(n);
    co_return buf;
  }
  asio::awaitable<Error> WritePacket(Packet p) override {
    auto [ec, n] = co_await sd_.async_write_some(asio::buffer(p), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec ? ErrClosed : nullptr;
  }
  Error Close() override {
    boost::system::error_code ignored;
    // Closing the descriptor cancels a pending read, which then returns ErrClosed and lets the
    // router's device pump end.
    sd_.close(ignored);
    return nullptr;
  }

 private:
  asio::posix::stream_descriptor sd_;
};

// Binds a loopback socket to port 0, so the kernel picks a free port, and reads that port back
// through getsockname. Returns -1 when bind or listen fails.
int listenOn(int type, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM && listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int dialKernel(const char* host, uint16_t port, int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  // The timeouts keep a broken relay from hanging the test; on Linux the send timeout bounds
  // connect as well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, and callers check the reason connect failed.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const Bytes& d) {
  size_t off = 0;
  while (off < d.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

class RouterKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    // unshare moves only the calling thread. The io thread and the servers are started later from
    // this thread and inherit the namespace, so the order matters.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun < 0) GTEST_SKIP() << "no /dev/net/tun";
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte prefix, so reads and writes carry bare IP packets, as the
    // router expects.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // At most 4 + 5 = 9 characters, which fits the interface name field with its terminator.
    std::string name = "nvrt" + std::to_string(getpid() % 100000);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    ASSERT_TRUE(netns::shell("set -e; ip link set lo up; " +
                                 netns::linkUp("", name, {"10.77.0.1/24"}, 1500) + "; ip route add 45.67.89.0/24 dev " +
                                 name + "; ip route add 8.8.4.0/24 dev " + name,
                             true));

    auto policy = std::make_shared<TestPolicy>(std::vector<const char*>{"45.67.89.0/24"});
    DevicePath path;
    // Every direct destination is the server on this namespace's loopback.
    path.Dial = [this](ContextPtr ctx, std::string network, std::string address) {
      {
        // Dials run on the io thread while the test thread reads the list.
        std::lock_guard lk(mu_);
        dials_.push_back(network + " " + address);
      }
      // The port is read at dial time, so a test can open its server after the router has been
      // built.
      uint16_t port = network == "udp" ? udpPort_ : tcpPort_;
      return netconn::dialSocket(std::move(ctx), std::move(network), "127.0.0.1:" + std::to_string(port), nullptr);
    };
    auto r = New(io_.get_executor(), Context::background(), std::make_shared<TunDevice>(io_, tun), 1500,
                 {ip("10.77.0.1")}, {ip("10.77.0.53")}, policy, path);
    ASSERT_TRUE(r) << errorText(r.err);
    router_ = r.value;
    asio::co_spawn(io_, readTunnel(router_, this), asio::detached);
    // Started only now, because New must run on the executor's thread or before that thread runs.
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (router_) {
      // Called from the test thread, Close posts its work to the io thread and waits, so that
      // thread must still be running.
      router_->Close();
      std::atomic<bool> ended{false};
      asio::co_spawn(io_, waitEnded(router_, &ended), asio::detached);
      // Waits up to 500 * 10 ms = 5 s for the pumps and flows to end.
      for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(ended);
    }
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // Server threads use the test's sockets and may still be finishing, and destroying a joinable
    // thread would terminate the process.
    for (auto& t : servers_) t.join();
  }

  static asio::awaitable<void> readTunnel(std::shared_ptr<Router> r, RouterKernel* self) {
    for (;;) {
      auto p = co_await r->ReadPacket();
      if (!p) co_return;
      // Locked after the await and released at the end of each turn, so the mutex is never held
      // while the coroutine is suspended.
      std::lock_guard lk(self->mu_);
      self->tunnel_.push_back(std::move(p.value));
    }
  }
  static asio::awaitable<void> waitEnded(std::shared_ptr<Router> r, std::atomic<bool>* ended) {
    co_await r->wait();
    *ended = true;
  }

  template <class F>
  void serve(F f) {
    servers_.emplace_back(std::move(f));
  }

  asio::io_context io_;
  // Keeps run() from returning while nothing is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<Router> router_;
  std::mutex mu_;
  std::vector<std::string> dials_;
  std::vector<Bytes> tunnel_;
  uint16_t tcpPort_ = 0, udpPort_ = 0;
  std::vector<std::thread> servers_;
};

// Both sides send their own pattern through the router; one of them ends its sending side
// first and must still receive everything the other sends after that.
class RouterKernelTransfer : public RouterKernel, public ::testing::WithParamInterface<bool> {};

TEST_P(RouterKernelTransfer, IsByteIdenticalBothWaysWithHalfClose) {
  const bool serverFirst = GetParam();
  int ls = listenOn(SOCK_STREAM, &tcpPort_);
  ASSERT_GE(ls, 0);
  // 3 MiB up and 2 MiB down, with different seeds and sizes, so that mixed-up directions cannot
  // compare equal.
  auto up = netstack::testing::pattern(3 << 20, 7), down = netstack::testing::pattern(2 << 20, 8);
  Bytes gotServer;
  serve([&, ls] {
    int c = accept(ls, nullptr, nullptr);
    close(ls);
    if (c < 0) return;
    if (serverFirst) {
      sendAll(c, down);
      // Ends only the sending side; the 3 MiB from the client must still arrive after it.
      shutdown(c, SHUT_WR);
      gotServer = readToEnd(c);
    } else {
      gotServer = readToEnd(c);
      sendAll(c, down);
      shutdown(c, SHUT_WR);
    }
    close(c);
  });

  int fd = dialKernel("45.67.89.10", 443);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  Bytes gotClient;
  if (serverFirst) {
    // Returns only once the server's end of stream has crossed the router, so all of the upload
    // below happens on a half-closed connection.
    gotClient = readToEnd(fd);
    EXPECT_TRUE(sendAll(fd, up));
    shutdown(fd, SHUT_WR);
    char b;
    // The end of the stream was already read, so one more recv must report 0 again.
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);
  } else {
    EXPECT_TRUE(sendAll(fd, up));
    shutdown(fd, SHUT_WR);
    gotClient = readToEnd(fd);
  }
  close(fd);
  // gotServer is written by the server thread and may be read only after the join. Clearing the
  // list keeps TearDown from joining the same thread twice.
  for (auto& t : servers_) t.join();
  servers_.clear();
  EXPECT_EQ(gotServer.size(), up.size());
  EXPECT_TRUE(gotServer == up);
  EXPECT_EQ(gotClient.size(), down.size());
  EXPECT_TRUE(gotClient == down);
  std::lock_guard lk(mu_);
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_EQ(dials_[0], "tcp 45.67.89.10:443");
  EXPECT_EQ(router_->counters().direct_tcp, 1u);
}

INSTANTIATE_TEST_SUITE_P(Order, RouterKernelTransfer, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "server_closes_first" : "client_closes_first"; });

TEST_F(RouterKernel, RefusedDialIsConnectionRefused) {
  int ls = listenOn(SOCK_STREAM, &tcpPort_);
  ASSERT_GE(ls, 0);
  // The socket was opened only to learn a free port. The refused loopback dial must come back as a
  // reset of the client's SYN, which connect reports as ECONNREFUSED.
  close(ls);  // nothing listens on that port any more
  EXPECT_EQ(dialKernel("45.67.89.10", 80), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(router_->counters().direct_tcp, 0u);
}

TEST_F(RouterKernel, UdpIsRelayedDirectlyAndOtherTrafficGoesToTheTunnel) {
  int us = listenOn(SOCK_DGRAM, &udpPort_);
  ASSERT_GE(us, 0);
  serve([us] {
    timeval tv{10, 0};
    // Bounds the wait, so that the join in TearDown returns even if no datagram arrives.
    setsockopt(us, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(us, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) sendto(us, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    close(us);
  });
  int fd = dialKernel("45.67.89.20", 7000, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  // With an MTU of 1500 the kernel splits the 3008 UDP bytes into fragments of 1480, 1480 and 48.
  // The later ones have no ports, so the router must steer them by address and put the datagram
  // together again.
  auto d = netstack::testing::pattern(3000, 9);
  ASSERT_EQ(send(fd, d.data(), d.size(), 0), ssize_t(d.size()));
  Bytes back(65536);
  ssize_t n = recv(fd, back.data(), back.size(), 0);
  ASSERT_EQ(n, ssize_t(d.size()));
  back.resize(size_t(n));
  EXPECT_TRUE(back == d);
  close(fd);
  EXPECT_EQ(router_->counters().direct_udp, 1u);

  // This address is routed into the device but is not on the policy, so its packet belongs in the
  // tunnel.
  int other = dialKernel("8.8.4.4", 9999, SOCK_DGRAM);
  ASSERT_GE(other, 0);
  ASSERT_EQ(send(other, "tunnel", 6, 0), 6);
  close(other);
  bool seen = false;
  // The packet arrives on the io thread, so the test polls for it, for at most 5 s.
  for (int i = 0; i < 500 && !seen; ++i) {
    {
      std::lock_guard lk(mu_);
      for (const auto& p : tunnel_) {
        auto q = parse(p);
        if (q && q->udp && q->ip.dst == ip("8.8.4.4") && q->udp->dstPort == 9999 &&
            Bytes(q->udp->payload.begin(), q->udp->payload.end()) == Bytes{'t', 'u', 'n', 'n', 'e', 'l'})
          seen = true;
      }
    }
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  std::lock_guard lk(mu_);
  // Only the first datagram's flow was dialed; the tunnel packet caused no dial.
  EXPECT_EQ(dials_.size(), 1u);
}

}  // namespace
}  // namespace nv::split
