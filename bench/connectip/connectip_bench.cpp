// Packets per second through one tunnel session on loopback, CONNECT-IP over HTTP/3 beside
// the HTTP/2 stream session: 1280-byte IPv4 packets go out, the test exit server (on its own
// thread) reflects them, and the received ones are counted. The writer keeps a bounded window
// in flight and is woken by the reader; datagrams lost to a full queue are written off after
// a stall instead of blocking the run.
//
// BM_SideBySide runs both in one go and reports their rates and the ratio
// (CONNECT-IP / HTTP/2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/masque/open.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/internal/tunnel/stream.hpp"
#include "core/net/crypto.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/exitserver_h3/exit_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace nv;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacketSize = 1280;
constexpr auto kRunTime = std::chrono::seconds(2);

// 10.0.0.2 -> 192.0.2.9, UDP, valid header checksum.
Packet packet1280() {
  Packet payload(kPacketSize - 20);
  payload[4] = static_cast<uint8_t>(payload.size() >> 8);
  payload[5] = static_cast<uint8_t>(payload.size());
  return packet::Datagram(IPAddr::v4(10, 0, 0, 2), IPAddr::v4(192, 0, 2, 9), 17, payload);
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Tally {
  uint64_t sent = 0, received = 0, writtenOff = 0;
  double seconds = 0;
  double clientCPU = 0;  // CPU time of the client's thread during the run
  Error failure;
  double pps() const { return seconds > 0 ? static_cast<double>(received) / seconds : 0; }
  double gbits() const { return pps() * kPacketSize * 8 / 1e9; }
  // What one fully busy client core carries; steadier than gbits() on a loaded machine.
  double gbitsPerCore() const {
    return clientCPU > 0 ? static_cast<double>(received) * kPacketSize * 8 / 1e9 / clientCPU : 0;
  }
};

// Writes copies of pkt while fewer than window are unanswered, until the run time is over.
asio::awaitable<void> pump(std::shared_ptr<core::Session> session, Packet pkt, size_t window, Tally& t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex);
  bool waiting = false, done = false;
  asio::co_spawn(ex, [&, session]() -> asio::awaitable<void> {
    while (!done) {
      auto p = co_await session->ReadPacket();
      if (p.err) break;
      ++t.received;
      if (waiting) wake.cancel();
    }
  }, asio::detached);
  auto start = Clock::now();
  auto until = start + kRunTime;
  double cpuStart = threadCPUSeconds();
  uint64_t lastProgress = 0;
  while (Clock::now() < until) {
    if (t.sent - t.received - t.writtenOff < window) {
      Packet copy = pkt;
      if (auto err = co_await session->WritePacket(std::move(copy))) {
        t.failure = err;
        break;
      }
      ++t.sent;
      continue;
    }
    waiting = true;
    wake.expires_after(std::chrono::milliseconds(20));
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting = false;
    if (t.received == lastProgress && t.sent - t.received - t.writtenOff >= window) {
      t.writtenOff = t.sent - t.received;  // lost on the way; do not wait for them
    }
    lastProgress = t.received;
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.clientCPU = threadCPUSeconds() - cpuStart;
  done = true;
  session->Close();
}

Tally runConnectIP(size_t window) {
  net::initCrypto();
  testing::h3::ExitServerH3 srv;
  testing::h3::ExitScript script;
  script.assign = {IPAddr::v4(10, 0, 0, 2)};
  srv.setScript(script);
  net::QuicTlsSettings tls;
  tls.trustPEM = srv.pki().caPEM;
  Tally t;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    masque::OpenRequest r;
    r.origin = "https://exit.test";
    r.token = "3f1c2a4e-8b7d-4e2f-9a6b-1c2d3e4f5a6b";
    r.dialAddress = srv.dialAddress();
    r.tls = &tls;
    r.assigned = script.assign;
    auto s = co_await masque::open(r);
    if (!s.value) {
      t.failure = s.err ? s.err : makeError("no session");
      co_return;
    }
    co_await pump(s.value, packet1280(), window, t);
  }, asio::detached);
  io.run();
  return t;
}

Tally runHTTP2(size_t window) {
  testing::h2::ExitServer srv;
  Tally t;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tunnel::DialParams p;
    p.origin = srv.origin();
    p.token = "3b241101-e2bb-4255-8caf-4136c566a962";
    p.trustPEM = srv.caPEM();
    std::string addr = srv.address();
    p.dial = [addr](ContextPtr, std::string, std::string) { return net::dialTCP(Context::background(), net::Dialer{}, addr); };
    auto s = co_await tunnel::DialWithLease(Context::background(), std::move(p));
    if (!s.value) {
      t.failure = s.err ? s.err : makeError("no session");
      co_return;
    }
    co_await pump(s.value, packet1280(), window, t);
  }, asio::detached);
  io.run();
  return t;
}

void report(benchmark::State& state, const Tally& t) {
  state.counters["packets/s"] = t.pps();
  state.counters["Gbit/s"] = t.gbits();
  state.counters["Gbit/s/core"] = t.gbitsPerCore();
  state.counters["sent"] = static_cast<double>(t.sent);
  state.counters["received"] = static_cast<double>(t.received);
  state.counters["lost"] = static_cast<double>(t.writtenOff);
}

void BM_ConnectIPReflect(benchmark::State& state) {
  Tally t;
  for (auto _ : state) {
    t = runConnectIP(static_cast<size_t>(state.range(0)));
    state.SetIterationTime(t.seconds);
  }
  if (t.failure) state.SkipWithError(errorText(t.failure).c_str());
  report(state, t);
}
BENCHMARK(BM_ConnectIPReflect)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HTTP2Reflect(benchmark::State& state) {
  Tally t;
  for (auto _ : state) {
    t = runHTTP2(static_cast<size_t>(state.range(0)));
    state.SetIterationTime(t.seconds);
  }
  if (t.failure) state.SkipWithError(errorText(t.failure).c_str());
  report(state, t);
}
BENCHMARK(BM_HTTP2Reflect)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Both sessions with the same window, one after the other, and the ratio of their rates.
void BM_SideBySide(benchmark::State& state) {
  Tally h3, h2;
  for (auto _ : state) {
    h3 = runConnectIP(static_cast<size_t>(state.range(0)));
    h2 = runHTTP2(static_cast<size_t>(state.range(0)));
    state.SetIterationTime(h3.seconds + h2.seconds);
  }
  if (h3.failure || h2.failure) state.SkipWithError(errorText(h3.failure ? h3.failure : h2.failure).c_str());
  state.counters["h3_packets/s"] = h3.pps();
  state.counters["h3_Gbit/s"] = h3.gbits();
  state.counters["h2_packets/s"] = h2.pps();
  state.counters["h2_Gbit/s"] = h2.gbits();
  state.counters["h3_Gbit/s/core"] = h3.gbitsPerCore();
  state.counters["h2_Gbit/s/core"] = h2.gbitsPerCore();
  state.counters["ratio_h3/h2"] = h2.pps() > 0 ? h3.pps() / h2.pps() : 0;
  std::printf("CONNECT-IP (HTTP/3): %.0f packets/s, %.3f Gbit/s (%.3f per client core); "
              "HTTP/2 stream: %.0f packets/s, %.3f Gbit/s (%.3f per client core); ratio %.2f\n",
              h3.pps(), h3.gbits(), h3.gbitsPerCore(), h2.pps(), h2.gbits(), h2.gbitsPerCore(),
              h2.pps() > 0 ? h3.pps() / h2.pps() : 0.0);
}
BENCHMARK(BM_SideBySide)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
