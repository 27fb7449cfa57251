// Queries per second through Resolver::lookup against an in-process resolver: a domestic name
// whose addresses are rewritten to aliases, and a name answered through the tunnel unchanged.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/internal/split/alias_table.hpp"
#include "core/internal/resolver/resolver.hpp"
#include "core/internal/resolver/resolver_testing.hpp"

namespace {

using namespace nv;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;

class BenchPolicy final : public rupolicy::Policy {
 public:
  bool Domain(std::string_view n) const override { return n.size() > 3 && n.substr(n.size() - 4) == ".ru."; }
  // The canned replies hold 93.0.0.x, which this rejects, so only the name can make a lookup
  // domestic.
  bool IP(const IPAddr& a) const override { return a.is4() && a.bytes4()[0] == 95; }
};

dns::Message query(const std::string& name) {
  dns::Message m;
  m.header.id = 0x1234;
  m.header.rd = true;
  m.questions.push_back({name, dns::kTypeA, dns::kClassIN});
  m.additionals.push_back(dns::Record::opt(1232));
  return m;
}

// The resolver's reply: a CNAME and four addresses, with the query's ID.
Bytes answer(std::span<const uint8_t> q) {
  // The reply grows out of the decoded query, which is how the ID and the question carry over.
  auto m = dns::decode(q).value;
  const std::string name = m.questions.at(0).name;
  m.header.qr = m.header.ra = true;
  m.answers.push_back(dns::Record::cname(name, 300, "edge." + name));
  for (int i = 1; i <= 4; ++i) m.answers.push_back(dns::Record::a("edge." + name, 300, IPAddr::v4(93, 0, 0, uint8_t(i))));
  return dns::encode(m).value;
}

void run(benchmark::State& state, const std::string& name) {
  // The environment keeps pointers and a reference to these locals, so they are declared before
  // the resolver and outlive it.
  BenchPolicy policy;
  split::AddressTable aliases;
  std::atomic<uint64_t> directDns{0}, vpnDns{0};
  resolver::ResolverEnv env;
  env.answer.policy = &policy;
  env.answer.alias = [&aliases](const IPAddr& real, uint32_t ttl) { return aliases.alias(real, ttl); };
  env.resolvers = {*IPAddr::parse("9.9.9.10")};
  // Both routes get the same replies, so the two benchmarks differ by the name alone.
  env.direct = resolver::dnstest::fakeDial(answer);
  env.tunnel = resolver::dnstest::fakeDial(answer);
  env.directDns = &directDns;
  env.vpnDns = &vpnDns;
  resolver::Resolver resolver(std::move(env));
  const Bytes q = dns::encode(query(name)).value;
  asio::io_context io;
  size_t bytes = 0;
  // The timed loop sits inside a coroutine so that it can await each lookup before starting the
  // next. The lambda needs a name that lives past io.run(), since the coroutine reaches its
  // captures through it.
  auto loop = [&]() -> asio::awaitable<void> {
    const ContextPtr ctx = Context::background();
    const std::string udp = "udp";
    for (auto _ : state) {
      auto asking = resolver.lookup(ctx, q, udp);
      auto response = co_await std::move(asking);
      bytes += response.size();
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  if (bytes == 0) state.SkipWithError("no responses");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_LookupDomesticAliased(benchmark::State& s) { run(s, "shop.example.ru."); }
BENCHMARK(BM_LookupDomesticAliased);

void BM_LookupTunnelled(benchmark::State& s) { run(s, "www.example.com."); }
BENCHMARK(BM_LookupTunnelled);

}  // namespace
BENCHMARK_MAIN();
