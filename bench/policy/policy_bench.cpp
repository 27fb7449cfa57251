// Lookups of the embedded routing policy; each should stay well under a microsecond.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/internal/rupolicy/policy.hpp"

namespace {

const nv::rupolicy::Policy& policy() {
  // Loaded once, on the first call. Both helpers make that call before their timed loop, so
  // loading is not measured.
  static auto p = nv::rupolicy::Load();
  if (!p) std::abort();
  return *p.value;
}

void names(benchmark::State& state, std::vector<std::string> list) {
  const auto& p = policy();
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps: with four names the fifth lookup (i = 4) takes entry 0 again. An empty list
    // would divide by zero.
    benchmark::DoNotOptimize(p.Domain(list[i++ % list.size()]));
  }
}

void addresses(benchmark::State& state, std::vector<const char*> list) {
  const auto& p = policy();
  std::vector<nv::IPAddr> parsed;
  // Parsing happens up front so that the loop times IP() alone; each literal must parse, as the
  // result is dereferenced unchecked.
  for (const char* a : list) parsed.push_back(*nv::IPAddr::parse(a));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.IP(parsed[i++ % parsed.size()]));
  }
}

BENCHMARK_CAPTURE(names, ascii_hit, {"yandex.ru", "www.gosuslugi.ru", "static.vk.com", "a.b.c.d.mail.ru"});
// "ru.wikipedia.org" has "ru" as its first label, not its last.
BENCHMARK_CAPTURE(names, ascii_miss, {"www.example.com", "ru.wikipedia.org", "a.b.c.d.example.net"});
BENCHMARK_CAPTURE(names, idn_cyrillic,
                  {"\xd0\xba\xd1\x80\xd0\xb5\xd0\xbc\xd0\xbb\xd1\x8c.\xd1\x80\xd1\x84",
                   "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd0\xb8\xd1\x81\xd0\xbf\xd1\x8b\xd1\x82"
                   "\xd0\xb0\xd0\xbd\xd0\xb8\xd0\xb5"});
BENCHMARK_CAPTURE(addresses, ipv4, {"77.88.8.8", "8.8.8.8", "95.163.0.1", "1.1.1.1", "217.199.254.255"});
// The first two addresses of the ipv4 case in IPv4-mapped form, so the two timings can be
// compared.
BENCHMARK_CAPTURE(addresses, ipv4_mapped, {"::ffff:77.88.8.8", "::ffff:8.8.8.8"});
BENCHMARK_CAPTURE(addresses, ipv6, {"2a02:6b8::1", "2001:4860:4860::8888", "2a00:1148::1", "2606:4700::1111"});

}  // namespace

BENCHMARK_MAIN();
