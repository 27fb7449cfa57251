// The stack against the Linux kernel's own TCP and UDP: the test moves itself into a new
// network namespace, routes two prefixes into a TUN device, and serves them with the stack
// while kernel sockets connect to addresses in those prefixes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "core/internal/netstack/phy.hpp"
#include "core/internal/netstack/stack.hpp"
#include "core/internal/netstack/test_pair.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/sockets.hpp"

namespace nv::netstack {
namespace {

using namespace std::chrono_literals;
using testing::EchoOwner;
using testing::pattern;
using nv::testing::readToEnd;
namespace netns = nv::testing::netns;

// Sends `bytes` from a server that closes first; reads and drops whatever arrives.
struct ServeOwner {
  size_t bytes = 0;
  std::map<Handle, size_t> sent;
  std::vector<uint8_t> data;
  void operator()(Stack& s, const Event& e, Instant now) {
    if (e.udp) {
      while (auto d = s.udpRecv(e.handle)) s.udpSend(e.handle, *d);
      return;
    }
    if (e.events & kPending) {
      s.accept(e.handle, now);
      return;
    }
    if (e.events & (kClosed | kReset)) {
      s.release(e.handle);
      return;
    }
    uint8_t buf[4096];
    while (s.read(e.handle, buf) > 0) {
    }
    size_t& done = sent[e.handle];
    while (done < data.size()) {
      size_t n = s.write(e.handle, std::span(data).subspan(done));
      if (n == 0) break;
      done += n;
    }
    if (done == data.size()) s.shutdownWrite(e.handle);
  }
};

class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    tun_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun_ < 0) GTEST_SKIP() << "no /dev/net/tun";
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "nvstack0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun_, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    ASSERT_TRUE(netns::shell("set -e; ip link set lo up; " +
                                 netns::linkUp("", "nvstack0", {"10.77.0.1/24", "fd77::1/64"}, 1500) +
                                 "; ip route add 198.51.100.0/24 dev nvstack0"
                                 "; ip -6 route add 2001:db8:77::/64 dev nvstack0",
                             true));
  }

  void TearDown() override {
    stopLoop();
    if (tun_ >= 0) close(tun_);
  }

  void stopLoop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
  }

  // Stops the stack's thread before the owner it uses goes out of scope.
  struct Running {
    Kernel* k;
    ~Running() { k->stopLoop(); }
  };

  // Runs the stack on the TUN device in a thread of its own, with faults between the two.
  template <class Owner>
  [[nodiscard]] Running start(Owner& owner, Faults in = {}, Faults out = {}) {
    loop_ = std::thread([this, &owner, in, out] {
      Config c;
      c.promiscuous = true;
      Stack s(c);
      FaultInjector fin(in), fout(out);
      std::vector<uint8_t> buf(65536);
      auto emit = [&](std::span<const uint8_t> p) {
        for (auto& q : fout.pass(p)) {
          if (write(tun_, q.data(), q.size()) < 0 && errno == EAGAIN) return false;
        }
        return true;
      };
      while (!stop_) {
        auto now = std::chrono::steady_clock::now();
        int wait = 10;
        if (auto d = s.nextDeadline()) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - now).count();
          wait = int(std::clamp<long>(ms, 0, 10));
        }
        pollfd pfd{tun_, POLLIN, 0};
        ::poll(&pfd, 1, wait);
        now = std::chrono::steady_clock::now();
        for (int i = 0; i < 256; ++i) {
          ssize_t n = read(tun_, buf.data(), buf.size());
          if (n <= 0) break;
          for (auto& p : fin.pass(std::span(buf.data(), size_t(n)))) s.input(p, now);
        }
        for (auto e = s.nextEvent(); e; e = s.nextEvent()) owner(s, *e, now);
        s.poll(now, emit);
        for (auto e = s.nextEvent(); e; e = s.nextEvent()) owner(s, *e, now);
        s.poll(now, emit);
      }
    });
    return Running{this};
  }

  static int dial(bool v6, uint16_t port, int type = SOCK_STREAM) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, "2001:db8:77::7", &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, "198.51.100.7", &a->sin_addr);
      len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }

  int tun_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

struct EchoCase {
  const char* name;
  bool v6;
  size_t bytes;
  Faults faults;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class KernelEcho : public Kernel, public ::testing::WithParamInterface<EchoCase> {};

// The kernel sends, half-closes, and must read back every byte and the stack's FIN.
TEST_P(KernelEcho, TransfersWithHalfClose) {
  const auto& tc = GetParam();
  EchoOwner owner;
  Faults out = tc.faults;
  out.seed += 1;
  auto running = start(owner, tc.faults, out);
  int fd = dial(tc.v6, 7);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto data = pattern(tc.bytes, 17);
  std::thread sender([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    shutdown(fd, SHUT_WR);
  });
  auto got = readToEnd(fd);
  sender.join();
  close(fd);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

INSTANTIATE_TEST_SUITE_P(Links, KernelEcho,
                         ::testing::Values(EchoCase{"clean4", false, 4 << 20, {}},
                                           EchoCase{"clean6", true, 4 << 20, {}},
                                           EchoCase{"loss2reorder4", false, 2 << 20, {.drop = 0.02, .reorder = 0.02, .seed = 5}},
                                           EchoCase{"loss5reorder6", true, 1 << 20, {.drop = 0.05, .reorder = 0.03, .seed = 6}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Kernel, RefusedRequestIsConnectionRefused) {
  EchoOwner owner;
  owner.refuseAll = true;
  auto running = start(owner);
  EXPECT_EQ(dial(false, 80), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(dial(true, 80), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Kernel, ServerClosesFirstAfterSending) {
  ServeOwner owner;
  owner.data = pattern(3 << 20, 23);
  auto running = start(owner, {.drop = 0.01, .seed = 9}, {.drop = 0.01, .seed = 10});
  int fd = dial(false, 80);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto got = readToEnd(fd);
  close(fd);
  EXPECT_TRUE(got == owner.data) << got.size();
}

TEST_F(Kernel, UdpDatagramsComeBackOnTheirFlow) {
  ServeOwner owner;
  auto running = start(owner);
  for (bool v6 : {false, true}) {
    int fd = dial(v6, 5000, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    // The kernel may drop a datagram on its way (its per-CPU backlog is shared with every
    // other test's traffic), so each is sent again until its echo comes back; an echo of an
    // earlier copy is told apart by its length.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // One small datagram and one that the kernel fragments on the way in and out.
    for (size_t n : {size_t(40), size_t(6000)}) {
      auto d = pattern(n, uint32_t(n));
      std::vector<uint8_t> back(65536);
      ssize_t r = -1;
      for (int attempt = 0; attempt < 20 && r != ssize_t(n); ++attempt) {
        ASSERT_EQ(send(fd, d.data(), d.size(), 0), ssize_t(n));
        while ((r = recv(fd, back.data(), back.size(), 0)) >= 0 && r != ssize_t(n)) {
        }
      }
      ASSERT_EQ(r, ssize_t(n)) << (v6 ? "v6 " : "v4 ") << n;
      back.resize(size_t(r));
      EXPECT_TRUE(back == d);
    }
    close(fd);
  }
}

}  // namespace
}  // namespace nv::netstack
