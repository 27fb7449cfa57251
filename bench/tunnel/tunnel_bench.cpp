// Packets through one HTTP/2 stream session on loopback (the exit server reflects them on its
// own thread), and the leased-address rewrite of one packet.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/packet/packet.hpp"
#include "core/internal/tunnel/stream.hpp"
#include "tests/exitserver/exit_server.hpp"

using namespace nv;
namespace asio = boost::asio;

namespace {

// total counts the 20-byte IPv4 header, and the payload built here opens with the 8-byte UDP
// header, so total has to be at least 28 or the subtraction and the writes below go out of range.
Packet udpPacket(IPAddr src, IPAddr dst, size_t total) {
  Packet payload(total - 20);
  // The UDP length covers header and data, high byte first: a total of 1280 leaves 1260 bytes,
  // 0x04EC, stored as 04 EC.
  payload[4] = static_cast<uint8_t>(payload.size() >> 8);
  payload[5] = static_cast<uint8_t>(payload.size());
  payload[6] = 0x12;
  payload[7] = 0x34;
  return packet::Datagram(src, dst, 17, payload);
}

void BM_TranslateIPv4(benchmark::State& state) {
  const packet::IPv4Endpoints local{IPAddr::v4(10, 0, 0, 2), IPAddr::v4(10, 0, 0, 1)};
  const packet::IPv4Endpoints wire{IPAddr::v4(100, 64, 7, 9), IPAddr::v4(100, 64, 0, 1)};
  Packet p = udpPacket(local.Host, IPAddr::v4(1, 1, 1, 1), 1280);
  for (auto _ : state) {
    // Out and back, so the packet is the same at every iteration.
    benchmark::DoNotOptimize(packet::TranslateIPv4(p, local, wire, true));
    benchmark::DoNotOptimize(packet::TranslateIPv4(p, wire, local, true));
  }
  // An item is one rewrite, and each iteration makes two.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TranslateIPv4);

void BM_StreamRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  testing::h2::ExitServer srv;
  asio::io_context io;
  std::shared_ptr<tunnel::Stream> stream;
  tunnel::DialParams p;
  p.origin = srv.origin();
  p.token = "3b241101-e2bb-4255-8caf-4136c566a962";
  p.trustPEM = srv.caPEM();
  std::string addr = srv.address();
  p.dial = [addr](ContextPtr ctx, std::string, std::string) { return net::dialTCP(ctx, net::Dialer{}, addr); };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await tunnel::DialWithLease(Context::background(), std::move(p));
    stream = r.value;
  }, asio::detached);
  // run_one returns 0 once the context has no work left, so a dial that ends without a stream also
  // ends this loop.
  while (!stream && io.run_one()) {
  }
  if (!stream) {
    state.SkipWithError("dial failed");
    return;
  }
  const Packet pkt = udpPacket(IPAddr::v4(10, 0, 0, 2), IPAddr::v4(1, 1, 1, 1), size);
  const int64_t batch = 4096;
  for (auto _ : state) {
    int64_t got = 0;
    bool failed = false;
    // Writer and reader take turns on the one thread that runs io, so got and failed need no lock.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int64_t i = 0; i < batch; ++i) {
        // WritePacket is given its packet by move; the copy keeps pkt whole for the next write.
        Packet copy = pkt;
        if (co_await stream->WritePacket(std::move(copy))) {
          failed = true;
          co_return;
        }
      }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (got < batch) {
        auto r = co_await stream->ReadPacket();
        if (r.err) {
          failed = true;
          co_return;
        }
        ++got;
      }
    }, asio::detached);
    while (got < batch && !failed) io.run_one();
    if (failed) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // A packet's bytes count once per round trip, not once per direction.
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(size));
  stream->Close();
  stream.reset();
  // Handlers still pending after Close get up to 200 ms to finish while io and srv exist.
  io.run_for(std::chrono::milliseconds(200));
}
// Wall time is used because the exit server works on its own thread, which this thread's CPU time
// would miss.
BENCHMARK(BM_StreamRoundTrip)->Arg(1280)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
