// The resolver's query path with an in-process resolver: the input holds a flags byte, the
// client's query and the resolver's reply (its ID set to the query's unless a flag says not).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/internal/config/settings.hpp"
#include "core/internal/split/addresses/addresses.hpp"
#include "core/internal/split/alias_table.hpp"
#include "core/internal/resolver/resolver.hpp"
#include "core/internal/resolver/resolver_testing.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Names under "ru." and addresses in 95.0.0.0/8 are domestic.
class FuzzPolicy final : public nv::rupolicy::Policy {
 public:
  bool Domain(std::string_view n) const override {
    // The length test keeps n.size() - 4 from wrapping. "shop.ru." ends in ".ru." and matches,
    // while "guru." ends in "uru." and does not. The comparison is case-sensitive and expects the
    // final dot.
    return n == "ru." || (n.size() > 3 && n.substr(n.size() - 4) == ".ru.");
  }
  bool IP(const nv::IPAddr& a) const override { return a.is4() && a.bytes4()[0] == 95; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzPolicy policy;
  static boost::asio::io_context io;
  static bool once = [] {
    // No recovery ever leaves the process.
    auto s = nv::config::defaultSettings();
    s.dnsOverHTTPS.clear();
    nv::config::setSettings(s);
    return true;
  }();
  (void)once;
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  // Bytes 1 and 2 hold the query's length, big-endian, cut to what the input has: 0x01 0x00 asks
  // for 256, but an input of 103 bytes gives a query of 100 and an empty reply.
  size_t qlen = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
  Bytes query(data + 3, data + 3 + qlen);
  Bytes reply(data + 3 + qlen, data + size);
  // A reply with a foreign ID is rejected early, so copying the ID lets inputs reach the code that
  // rewrites answers.
  if (!(flags & 0x10) && reply.size() >= 2 && query.size() >= 2) {
    reply[0] = query[0];
    reply[1] = query[1];
  }
  const std::string network = flags & 1 ? "tcp" : "udp";

  nv::split::AddressTable aliases(nullptr, nullptr, 0x100);
  std::atomic<uint64_t> directDns{0}, vpnDns{0};
  nv::resolver::ResolverEnv env;
  env.answer.policy = &policy;
  env.answer.alias = [&aliases](const nv::IPAddr& real, uint32_t ttl) { return aliases.alias(real, ttl); };
  env.answer.directOnly4 = flags & 2;
  env.answer.directOnly6 = flags & 4;
  env.resolvers = {*nv::IPAddr::parse("9.9.9.10"), *nv::IPAddr::parse("95.1.1.1")};
  if (flags & 8) env.resolvers.push_back(*nv::IPAddr::parse("2620:fe::fe"));
  auto answer = [reply](std::span<const uint8_t>) { return reply; };
  env.direct = nv::resolver::dnstest::fakeDial(answer);
  env.tunnel = nv::resolver::dnstest::fakeDial(answer);
  env.directDns = &directDns;
  env.vpnDns = &vpnDns;
  env.dohConnectTo = [](const nv::IPAddr&) { return std::string("127.0.0.1:1"); };
  nv::resolver::Resolver resolver(std::move(env));

  auto f = boost::asio::co_spawn(io, resolver.lookup(nv::Context::background(), query, network),
                                 boost::asio::use_future);
  // The context is shared by all inputs and stays stopped after a run. Without the restart, run()
  // would return at once and f.get() would block.
  io.restart();
  io.run();
  Bytes out = f.get();
  if (directDns + vpnDns > 1) std::abort();  // counted once per query
  if (out.empty()) return 0;
  auto q = nv::dns::decode(query);
  auto m = nv::dns::decode(out);
  // Whatever is sent must be a decodable response with the query's ID. A query that does not
  // decode must therefore get no response at all.
  if (q.err || m.err || m.value.header.id != q.value.header.id || !m.value.header.qr) std::abort();
  if (q.value.questions.size() == 1 && out.size() > nv::resolver::responseLimit(q.value, network)) std::abort();
  return 0;
}
