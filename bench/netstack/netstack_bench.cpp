// Throughput of one TCP flow between two stacks in memory, one long flow past the 4 GiB
// marks of 32-bit counters, and the cost of one inbound packet on the paths that matter.
#include <benchmark/benchmark.h>

#include <optional>

#include "core/internal/netstack/stack.hpp"
#include "core/internal/netstack/test_pair.hpp"
#include "core/internal/netstack/wire.hpp"

namespace {

using namespace nv;
using namespace nv::netstack;
using namespace std::chrono_literals;

const IPAddr kClient = *IPAddr::parse("10.0.0.2");
const IPAddr kServer = *IPAddr::parse("203.0.113.9");

void BM_TcpFlow(benchmark::State& state) {
  const size_t bytes = 16 << 20;
  auto data = testing::pattern(1 << 20, 1);
  for (auto _ : state) {
    Config cc, sc;
    cc.addresses = {kClient};
    sc.promiscuous = true;
    testing::Pair p(cc, sc);
    p.latency = 100us;
    Handle h = *p.a.connect({kClient, 0, kServer, 80}, p.now);
    size_t sent = 0, got = 0;
    p.onA = [&](Stack& s, const Event& e) {
      if (e.handle != h || e.udp) return;
      while (sent < bytes) {
        size_t off = sent % data.size();
        size_t n = s.write(h, std::span(data).subspan(off));
        if (n == 0) break;
        sent += n;
      }
    };
    std::vector<uint8_t> buf(65536);
    p.onB = [&](Stack& s, const Event& e) {
      if (e.events & kPending) s.accept(e.handle, p.now);
      for (size_t n; (n = s.read(e.handle, buf)) > 0;) got += n;
    };
    p.run([&] { return got >= bytes; });
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_TcpFlow)->Unit(benchmark::kMillisecond);

// Sequence space seen on the wire, counted in 64 bits.
struct Sequence {
  uint64_t total = 0;
  std::optional<uint32_t> last;
  void see(uint32_t v) {
    if (last && int32_t(v - *last) > 0) total += uint32_t(v - *last);
    if (!last || int32_t(v - *last) > 0) last = v;
  }
};

// One lossless flow of state.range(0) GiB over a 10 Gbit/s link whose packets arrive one by
// one, so the receiver acknowledges each segment as a kernel would. The bytes in flight
// (between the last segment and the last acknowledgment put on the link) are sampled
// whenever the sender sends: a steady flow keeps them near the receive window less what the
// acknowledgments have in flight, and a congestion window that wrapped or fell back shows
// as a dip below half the window. Fails when one is seen.
void BM_TcpLongFlow(benchmark::State& state) {
  const uint64_t bytes = uint64_t(state.range(0)) << 30;
  const uint64_t warmup = 64 << 20;
  auto data = testing::pattern(1 << 20, 1);
  uint64_t got = 0, minFlight = UINT64_MAX;
  double seconds = 0;
  size_t window = 0;
  for (auto _ : state) {
    Config cc, sc;
    cc.addresses = {kClient};
    sc.promiscuous = true;
    cc.mtu = sc.mtu = 9000;
    window = sc.recvBuffer;
    testing::Pair p(cc, sc);
    p.latency = 50us;
    p.rate = 10e9 / 8;
    Instant began = p.now;
    Handle h = *p.a.connect({kClient, 0, kServer, 80}, p.now);
    uint64_t sent = 0;
    got = 0;
    minFlight = UINT64_MAX;
    Sequence sentEnd, acked;
    p.filter = [&](bool toB, std::span<const uint8_t> pkt) {
      auto ip = wire::parseIp(pkt);
      auto seg = wire::parseTcp(ip->payload, ip->src, ip->dst);
      if (toB) {
        if (seg->payload.empty()) return true;
        sentEnd.see(seg->h.seq + uint32_t(seg->payload.size()));
        if (got > warmup && sentEnd.total < bytes - window) minFlight = std::min(minFlight, sentEnd.total - acked.total);
      } else if (seg->h.flags & wire::kAck) {
        acked.see(seg->h.ack);
      }
      return true;
    };
    p.onA = [&](Stack& s, const Event& e) {
      if (e.handle != h || e.udp) return;
      while (sent < bytes) {
        size_t off = size_t(sent % data.size());
        size_t n = s.write(h, std::span(data).subspan(off, size_t(std::min<uint64_t>(data.size() - off, bytes - sent))));
        if (n == 0) break;
        sent += n;
      }
    };
    std::vector<uint8_t> buf(1 << 16);
    p.onB = [&](Stack& s, const Event& e) {
      if (e.events & kPending) s.accept(e.handle, p.now);
      for (size_t n; (n = s.read(e.handle, buf)) > 0;) got += n;
    };
    p.run([&] { return got >= bytes; }, std::chrono::hours(1));
    seconds = std::chrono::duration<double>(p.now - began).count();
  }
  state.counters["GiB"] = double(got) / double(1 << 30);
  state.counters["link_Gbit_s"] = double(got) * 8 / seconds / 1e9;
  state.counters["min_flight_KiB"] = double(minFlight) / 1024;
  state.counters["window_KiB"] = double(window) / 1024;
  if (got < bytes) state.SkipWithError("the flow stalled");
  else if (minFlight < window / 2) state.SkipWithError("the congestion window fell back");
}
BENCHMARK(BM_TcpLongFlow)->Arg(9)->Iterations(1)->Unit(benchmark::kSecond);

// An established connection fed in-order 1460-byte segments by a raw peer.
void BM_InputInOrderSegment(benchmark::State& state) {
  Config c;
  c.promiscuous = true;
  c.seed = 3;
  Stack s(c);
  Instant now{};
  uint32_t seq = 1000;
  auto seg = [&](uint8_t flags, uint32_t ack, std::span<const uint8_t> d) {
    wire::TcpHeader t;
    t.srcPort = 40000;
    t.dstPort = 80;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.window = 65535;
    return wire::buildTcp(kClient, kServer, t, d);
  };
  s.input(seg(wire::kSyn, 0, {}), now);
  Handle h = s.nextEvent()->handle;
  s.accept(h, now);
  uint32_t iss = 0;
  s.poll(now, [&](std::span<const uint8_t> p) {
    auto ip = wire::parseIp(p);
    iss = wire::parseTcp(ip->payload, ip->src, ip->dst)->h.seq;
    return true;
  });
  ++seq;
  s.input(seg(wire::kAck, iss + 1, {}), now);
  auto payload = testing::pattern(1460, 2);
  std::vector<std::vector<uint8_t>> batch;
  size_t next = 0;
  std::vector<uint8_t> buf(65536);
  auto sink = [](std::span<const uint8_t>) { return true; };
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 4096; ++i) {
        batch.push_back(seg(wire::kAck, iss + 1, payload));
        seq += 1460;
      }
      next = 0;
      state.ResumeTiming();
    }
    s.input(batch[next++], now);
    s.read(h, buf);
    if (next % 2 == 0) s.poll(now, sink);  // one ACK per two segments
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations() * 1460));
}
BENCHMARK(BM_InputInOrderSegment);

void BM_InputUdpDatagram(benchmark::State& state) {
  Config c;
  c.promiscuous = true;
  Stack s(c);
  auto p = wire::buildUdp(kClient, kServer, 5000, 53, testing::pattern(512, 3));
  for (auto _ : state) {
    s.input(p, Instant{});
    auto e = s.nextEvent();
    if (e) benchmark::DoNotOptimize(s.udpRecv(e->handle));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_InputUdpDatagram);

void BM_InputBadChecksum(benchmark::State& state) {
  Config c;
  c.promiscuous = true;
  Stack s(c);
  auto p = wire::buildUdp(kClient, kServer, 5000, 53, testing::pattern(1400, 3));
  p.back() ^= 1;
  for (auto _ : state) s.input(p, Instant{});
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_InputBadChecksum);

}  // namespace

BENCHMARK_MAIN();
