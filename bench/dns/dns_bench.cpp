// Encode and decode cost of one DNS message of the sizes the router handles: a plain query and
// a reply with a CNAME and a handful of addresses.
#include <benchmark/benchmark.h>

#include "core/internal/dns/message.hpp"

namespace {

using namespace nv::dns;

Message reply(int addresses) {
  Message m;
  m.header.id = 0x1234;
  m.header.qr = m.header.rd = m.header.ra = true;
  m.questions.push_back({"www.example.test.", kTypeA, kClassIN});
  m.answers.push_back(Record::cname("www.example.test.", 300, "edge.cdn.example.test."));
  for (int i = 0; i < addresses; ++i)
    m.answers.push_back(Record::a("edge.cdn.example.test.", 60, nv::IPAddr::v4(93, 0, 0, uint8_t(i))));
  m.additionals.push_back(Record::opt(1232));
  return m;
}

void BM_Encode(benchmark::State& s) {
  Message m = reply(int(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(encode(m));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(4)->Arg(32);

void BM_Decode(benchmark::State& s) {
  auto wire = encode(reply(int(s.range(0)))).value;
  for (auto _ : s) benchmark::DoNotOptimize(decode(wire));
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(4)->Arg(32);

void BM_Frames(benchmark::State& s) {
  auto one = frame(encode(reply(4)).value).value;
  std::vector<uint8_t> stream;
  for (int i = 0; i < 16; ++i) stream.insert(stream.end(), one.begin(), one.end());
  for (auto _ : s) {
    FrameReader r;
    r.feed(stream);
    while (auto m = r.next()) benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Frames);

}  // namespace

BENCHMARK_MAIN();
