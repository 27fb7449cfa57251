// The codec and the device against the kernel, in network namespaces made here (root only).
#include "clients/linux/Shared/tun/device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <sstream>
#include <thread>

#include "clients/linux/Shared/tun/testing.hpp"
#include "clients/linux/Shared/tun/writer.hpp"
#include "tests/support/netns.hpp"

namespace nv::tun {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::TcpSpec;
using Clock = std::chrono::steady_clock;

namespace netns = nv::testing::netns;
using netns::shell;

// Runs f with the calling thread inside the namespace.
template <class F>
auto inNamespace(const std::string& ns, F f) {
  netns::InNamespace in(ns);
  if (!in.ok()) throw std::runtime_error("setns " + ns);
  return f();
}

class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
  // A namespace of the test's own, "nvtun<pid><suffix>", removed when the test ends.
  std::string make(const std::string& suffix) {
    auto& n = *made_.emplace_back(std::make_unique<netns::Namespaces>("nvtun", std::vector<std::string>{suffix}));
    EXPECT_TRUE(n.create() && shell(netns::openSysctls(n[0])));
    return n[0];
  }
  std::vector<std::unique_ptr<netns::Namespaces>> made_;
};

uint64_t snmp(const std::string& ns, const std::string& table, const std::string& field) {
  std::string text = inNamespace(ns, [] { return netns::readAll("/proc/net/snmp"); });
  std::istringstream in(text);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(table + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string a, b;
    while (n >> a && v >> b)
      if (a == field) return std::stoull(b);
  }
  return ~0ull;
}

// Joined frames written into a device with offloads, forwarded by the kernel out of a device
// without them (so the kernel cuts and checksums them itself), come out as the very packets
// that were joined.
TEST_F(Namespaces, TheKernelCutsJoinedFramesIntoThePacketsJoined) {
  auto ns = make("f");
  auto [in, out] = inNamespace(ns, [] {
    return std::make_pair(std::make_unique<TunDevice>("nvin"), std::make_unique<TunDevice>("nvout", DeviceOptions{.offload = false}));
  });
  ASSERT_TRUE(shell("set -e; " + netns::linkUp(ns, "nvin", {"10.201.0.1/24", "fd21::1/64"}) + "; " +
                    netns::linkUp(ns, "nvout", {"10.202.0.1/24", "fd21:0:0:ca00::1/64"}) + "; ip netns exec " + ns +
                    " sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"));
  for (bool v6 : {false, true}) {
    std::vector<Bytes> sent, expected;
    for (int k = 0; k < 40; ++k) {
      TcpSpec s;
      s.v6 = v6;
      s.dstNet = 202;
      s.dst = 9;
      s.seq = uint32_t(0xFFFF0000u + k * 1200);
      s.id = uint16_t(65500 + k);
      s.payload = k == 39 ? 77 : 1200;
      s.flags = k == 39 ? 0x18 : 0x10;
      s.options = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};
      sent.push_back(testing::tcpPacket(s));
      s.ttl -= 1;  // one hop
      expected.push_back(testing::tcpPacket(s));
    }
    std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
    auto before = in->stats();
    ASSERT_TRUE(in->write(spans));
    EXPECT_LE(in->stats().framesOut - before.framesOut, 2u) << "40 segments of one flow in at most two frames";
    std::vector<Bytes> got;
    PacketBuffer buf;
    for (auto until = Clock::now() + 10s; got.size() < expected.size() && Clock::now() < until;) {
      buf.clear();
      ASSERT_TRUE(out->read(buf));
      for (size_t i = 0; i < buf.size(); ++i) {
        auto p = buf[i];
        bool tcp = v6 ? p.size() > 40 && p[6] == 6 : p.size() > 20 && p[9] == 6;
        if (tcp) got.emplace_back(p.begin(), p.end());
      }
      if (buf.empty()) {
        pollfd f{out->fd(), POLLIN, 0};
        ::poll(&f, 1, 100);
      }
    }
    EXPECT_EQ(got, expected) << (v6 ? "IPv6" : "IPv4");
  }
}

struct Stream {
  std::atomic<bool> ok{false};
  std::string error;
};

// Sends n pattern bytes from a socket in `from` to a listener in `to` at addr:port, and checks
// every byte on arrival.
void transfer(const std::string& from, const std::string& to, const std::string& addr, uint16_t port, size_t n,
              Stream& result) {
  const bool v6 = addr.find(':') != std::string::npos;
  sockaddr_storage sa{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  timeval tv{20, 0};
  int ls = inNamespace(to, [&] {
    int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s, 1) != 0) return -1;
    return s;
  });
  if (ls < 0) {
    result.error = "listen";
    return;
  }
  std::thread receiver([&] {
    ::setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) {
      result.error = "accept";
      return;
    }
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(65536);
    size_t at = 0;
    bool same = true;
    while (at < n) {
      ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; ++i) same = same && buf[size_t(i)] == testing::streamByte(uint32_t(at + size_t(i)));
      at += size_t(r);
    }
    ::close(c);
    if (at != n) result.error = "received " + std::to_string(at) + " of " + std::to_string(n);
    else if (!same) result.error = "the bytes differ";
    else result.ok = true;
  });
  int s = inNamespace(from, [&] { return ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
    std::vector<uint8_t> chunk(256 * 1024);
    for (size_t at = 0; at < n;) {
      size_t m = std::min(chunk.size(), n - at);
      for (size_t i = 0; i < m; ++i) chunk[i] = testing::streamByte(uint32_t(at + i));
      ssize_t w = ::send(s, chunk.data(), m, MSG_NOSIGNAL);
      if (w <= 0) break;
      at += size_t(w);
    }
  }
  ::close(s);
  receiver.join();
  ::close(ls);
}

// Hands out one packet per call and waits for it, as NVRead does.
class BlockingSource {
 public:
  void put(Bytes p) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(p));
    }
    cv_.notify_one();
  }
  void end() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  int32_t take(std::span<uint8_t> into) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_ || !q_.empty(); });
    if (q_.empty()) return -1;
    Bytes p = std::move(q_.front());
    q_.pop_front();
    std::memcpy(into.data(), p.data(), std::min(p.size(), into.size()));
    return int32_t(std::min(p.size(), into.size()));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
  bool ended_ = false;
};

// Real TCP in both directions and both families between a namespace whose device has offloads
// and one whose device has none, through a wire of ours between the two devices: what the
// kernel hands over in large segments is cut here (and the other kernel checks every
// checksum), what comes the other way is joined here.
TEST_F(Namespaces, TcpThroughOffloadsArrivesWhole) {
  auto a = make("a"), b = make("b");
  auto da = inNamespace(a, [] { return std::make_unique<TunDevice>("nvwa", DeviceOptions{.queueLength = 1000}); });
  auto db = inNamespace(b, [] { return std::make_unique<TunDevice>("nvwb", DeviceOptions{.offload = false}); });
  for (const auto& [ns, dev, four, six] :
       {std::tuple{a, "nvwa", "10.203.0.1/24", "fd23::1/64"}, std::tuple{b, "nvwb", "10.203.0.2/24", "fd23::2/64"}})
    ASSERT_TRUE(shell("set -e; " + netns::linkUp(ns, dev, {four, six}, 1400)));
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  std::atomic<bool> stopping{false};
  auto writerB = std::make_unique<TunWriter>(*db, 1400, "test-wr");
  std::thread ab([&] {
    PacketBuffer buf;
    for (;;) {
      buf.clear();
      if (!da->read(buf)) return;
      if (buf.empty()) {
        if (!da->waitReadable(stop[0])) return;
        continue;
      }
      for (size_t i = 0; i < buf.size(); ++i)
        if (!writerB->push(buf[i])) return;
    }
  });
  // One packet a call from b, as the engine hands them out.
  PacketBuffer fromB;
  size_t next = 0;
  auto feedA = std::make_unique<TunFeed>(
      *da, 1400,
      [&](std::span<uint8_t> into) -> int32_t {
        while (next == fromB.size()) {
          fromB.clear();
          next = 0;
          if (stopping || !db->read(fromB)) return -1;
          if (fromB.empty() && !db->waitReadable(stop[0])) return -1;
        }
        auto p = fromB[next++];
        std::memcpy(into.data(), p.data(), p.size());
        return int32_t(p.size());
      },
      "test-feed");
  const uint64_t errorsBefore = snmp(b, "Tcp", "InCsumErrors");
  Stream s1, s2, s3, s4;
  const size_t n = 6 << 20;
  std::thread t1([&] { transfer(a, b, "10.203.0.2", 5301, n, s1); });
  std::thread t2([&] { transfer(b, a, "10.203.0.1", 5302, n, s2); });
  std::thread t3([&] { transfer(a, b, "fd23::2", 5303, n, s3); });
  std::thread t4([&] { transfer(b, a, "fd23::1", 5304, n, s4); });
  t1.join(), t2.join(), t3.join(), t4.join();
  stopping = true;
  ::close(stop[1]);
  ab.join();
  feedA.reset();
  writerB.reset();
  ::close(stop[0]);
  EXPECT_TRUE(s1.ok) << "IPv4 out of the offloading side: " << s1.error;
  EXPECT_TRUE(s2.ok) << "IPv4 into the offloading side: " << s2.error;
  EXPECT_TRUE(s3.ok) << "IPv6 out of the offloading side: " << s3.error;
  EXPECT_TRUE(s4.ok) << "IPv6 into the offloading side: " << s4.error;
  EXPECT_EQ(snmp(b, "Tcp", "InCsumErrors"), errorsBefore) << "checksums cut here were wrong";
  auto st = da->stats();
  EXPECT_GT(st.packetsIn, st.framesIn * 3 / 2) << "the kernel handed over large segments";
  EXPECT_LT(st.framesOut, st.packetsOut) << "segments were joined";
  EXPECT_EQ(st.undecoded, 0u);
  EXPECT_EQ(st.refused, 0u);
}

uint16_t icmpChecksum(const Bytes& p, size_t from) {
  return uint16_t(~checksumFold(checksumAdd(std::span<const uint8_t>(p).subspan(from))));
}

// A ping from 10.204.0.2 to the device's own address, which the kernel answers through it.
Bytes echoRequest(uint16_t seq) {
  Bytes p = testing::ipHeader(false, 2, 1, 1, 8 + 32, seq, 64, true, 204);
  p[12 + 1] = 204;
  p[10] = p[11] = 0;
  uint16_t h = uint16_t(~checksumFold(checksumAdd(std::span<const uint8_t>(p).first(20))));
  std::memcpy(&p[10], &h, 2);
  p.resize(20 + 8 + 32);
  p[20] = 8;
  p[24] = 0x12, p[25] = 0x34;
  p[26] = uint8_t(seq >> 8), p[27] = uint8_t(seq);
  uint16_t c = icmpChecksum(p, 20);
  std::memcpy(&p[22], &c, 2);
  return p;
}

// A lone packet is never held back waiting for company: through the feed it reaches the
// kernel as soon as it does through one thread that takes a packet and writes it (the fastest
// of many round trips each way, so that a busy machine cannot fake a difference; any wait for
// a batch or another thread would show in every one). The writer of pushed packets, too,
// writes each lone packet in a write of its own.
TEST_F(Namespaces, ALonePacketGoesAtOnce) {
  auto ns = make("l");
  auto dev = inNamespace(ns, [] { return std::make_unique<TunDevice>("nvlone"); });
  ASSERT_TRUE(shell("set -e; " + netns::linkUp(ns, "nvlone", {"10.204.0.1/24"})));
  BlockingSource plain, fed;
  std::thread single([&] {
    std::vector<uint8_t> buf(1500);
    for (int32_t n; (n = plain.take(buf)) >= 0;) dev->write(std::span<const uint8_t>(buf.data(), size_t(n)));
  });
  auto feed = std::make_unique<TunFeed>(*dev, 1500, [&](std::span<uint8_t> into) { return fed.take(into); }, "test-lone");
  TunWriter writer(*dev, 1500, "test-push");
  auto roundTrip = [&](uint16_t seq, int path) -> std::chrono::nanoseconds {
    Bytes req = echoRequest(seq);
    auto start = Clock::now();
    if (path == 0) plain.put(req);
    else if (path == 1) fed.put(req);
    else EXPECT_TRUE(writer.push(req));
    PacketBuffer buf;
    for (auto until = start + 5s; Clock::now() < until;) {
      buf.clear();
      EXPECT_TRUE(dev->read(buf, 1));
      for (size_t i = 0; i < buf.size(); ++i) {
        auto p = buf[i];
        if (p.size() >= 28 && p[9] == 1 && p[20] == 0 && p[26] == uint8_t(seq >> 8) && p[27] == uint8_t(seq))
          return Clock::now() - start;
      }
      if (buf.empty()) {
        pollfd f{dev->fd(), POLLIN, 0};
        ::poll(&f, 1, 50);
      }
    }
    ADD_FAILURE() << "no echo reply";
    return 5s;
  };
  std::chrono::nanoseconds best[3] = {1h, 1h, 1h};
  for (uint16_t i = 0; i < 200; ++i)
    for (int path = 0; path < 3; ++path) best[path] = std::min(best[path], roundTrip(uint16_t(3 * i + path), path));
  plain.end();
  fed.end();
  single.join();
  feed.reset();
  EXPECT_LT(best[1], best[0] + 100us) << "one thread " << best[0].count() << " ns, the feed " << best[1].count() << " ns";
  EXPECT_EQ(writer.writes(), 200u) << "each lone packet in a write of its own";
  EXPECT_EQ(writer.packets(), 200u);
}

}  // namespace
}  // namespace nv::tun
