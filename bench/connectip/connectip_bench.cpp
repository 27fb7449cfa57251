// Packets per second and bytes per second through one CONNECT-IP session on loopback: 1280-byte
// IPv4 packets go out as HTTP datagrams, the test exit server reflects them, and the received
// ones are counted. The writer keeps a bounded window in flight; datagrams lost to a full
// queue are written off after a short stall instead of blocking the run.
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/masque/open.hpp"
#include "core/net/crypto.hpp"
#include "tests/exitserver_h3/exit_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace nv;

std::vector<uint8_t> packet1280() {
  std::vector<uint8_t> p(1280, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = 1280 >> 8;
  p[3] = 1280 & 0xff;
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 65;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {192, 0, 2, 9};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  masque::forward(p);
  return p;
}

void BM_ConnectIPReflect(benchmark::State& state) {
  net::initCrypto();
  testing::h3::ExitServerH3 srv;
  testing::h3::ExitScript script;
  script.assign = {*IPAddr::parse("10.0.0.2")};
  srv.setScript(script);
  net::QuicTlsSettings tls;
  tls.trustPEM = srv.pki().caPEM;
  const size_t window = static_cast<size_t>(state.range(0));
  uint64_t received = 0, sent = 0, writtenOff = 0;
  Error failure;

  for (auto _ : state) {
    asio::io_context io;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::seconds(2);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      masque::OpenRequest r;
      r.origin = "https://exit.test";
      r.token = "3f1c2a4e-8b7d-4e2f-9a6b-1c2d3e4f5a6b";
      r.dialAddress = srv.dialAddress();
      r.tls = &tls;
      r.assigned = script.assign;
      auto s = co_await masque::open(r);
      if (!s.value) {
        failure = s.err;
        co_return;
      }
      auto session = s.value;
      bool done = false;
      asio::co_spawn(io, [&, session]() -> asio::awaitable<void> {
        while (!done) {
          auto p = co_await session->ReadPacket();
          if (p.err) break;
          ++received;
        }
      }, asio::detached);
      auto pkt = packet1280();
      asio::steady_timer t(io);
      uint64_t lastProgress = 0;
      auto stallSince = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() < until) {
        if (sent - received - writtenOff < window) {
          if (auto err = co_await session->WritePacket(pkt)) {
            failure = err;
            break;
          }
          ++sent;
          continue;
        }
        t.expires_after(std::chrono::microseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        if (received != lastProgress) {
          lastProgress = received;
          stallSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stallSince > std::chrono::milliseconds(20)) {
          writtenOff = sent - received;
          stallSince = std::chrono::steady_clock::now();
        }
      }
      done = true;
      session->Close();
    }, asio::detached);
    io.run();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (failure) state.SkipWithError(errorText(failure).c_str());
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(received) * 1280, benchmark::Counter::kIsRate,
                                                 benchmark::Counter::OneK::kIs1024);
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(received) * 1280 * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["received"] = static_cast<double>(received);
}
BENCHMARK(BM_ConnectIPReflect)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
