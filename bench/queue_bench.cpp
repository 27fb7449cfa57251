// Packet queue hand-off between a host thread and the engine's side.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/base/packet_queue.hpp"

namespace {

void BM_OfferTake(benchmark::State& state) {
  nv::PacketQueue q(128);
  nv::Packet p(size_t(state.range(0)), 0x45);
  for (auto _ : state) {
    q.tryPush(p);
    // Each push is followed by a pop on the same thread, so the queue holds at most one packet and
    // never fills.
    auto r = q.pop();
    benchmark::DoNotOptimize(r.value.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OfferTake)->Arg(64)->Arg(1280)->Arg(1500);

void BM_CrossThread(benchmark::State& state) {
  nv::PacketQueue q(128);
  nv::Packet p(1280, 0x45);
  std::thread consumer([&] {
    while (q.pop()) {
    }
  });
  // A full queue is retried after a yield, which ties the producer's rate to the consumer's.
  for (auto _ : state) {
    while (q.tryPush(p) == nv::PacketQueue::Offer::full) std::this_thread::yield();
  }
  // Closing ends the consumer's pop loop, so it has to come before join().
  q.close();
  consumer.join();
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CrossThread);

}  // namespace

BENCHMARK_MAIN();
