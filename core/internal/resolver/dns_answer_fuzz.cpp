#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/internal/split/addresses/addresses.hpp"
#include "core/internal/resolver/dns_answer.hpp"

namespace {

// Names under "ru." and addresses in 95.0.0.0/8 are domestic.
class FuzzPolicy final : public nv::rupolicy::Policy {
 public:
  bool Domain(std::string_view n) const override {
    return n == "ru." || (n.size() > 3 && n.substr(n.size() - 4) == ".ru.");
  }
  bool IP(const nv::IPAddr& a) const override { return a.is4() && a.bytes4()[0] == 95; }
};

// Responses to forwarded queries (one question) always fit the client's limit once cut.
void check(const std::vector<uint8_t>& response, const nv::dns::Message& query, const char* net) {
  auto out = nv::resolver::limitResponse(response, query, net);
  if (out.empty()) return;
  if (out.size() > nv::resolver::responseLimit(query, net)) std::abort();
  auto m = nv::dns::decode(out);
  if (m.err || m.value.header.id != query.header.id) std::abort();
}

}  // namespace

// Input: two bytes giving the query's length, the query, then the resolver's reply. Runs the
// resolver's path from the client's query to the response handed back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t qlen = std::min(size - 2, size_t(data[0] << 8 | data[1]));
  std::span<const uint8_t> qbytes(data + 2, qlen), rbytes(data + 2 + qlen, size - 2 - qlen);
  static FuzzPolicy policy;
  nv::resolver::AnswerContext ctx;
  ctx.policy = &policy;
  ctx.directOnly4 = qlen % 2;
  uint32_t next = 0;
  ctx.alias = [&](const nv::IPAddr& real, uint32_t) -> nv::Result<nv::IPAddr> {
    if (!nv::split::publicTarget(real)) return nv::makeError("invalid direct DNS target");
    ++next;
    return real.is4() ? nv::IPAddr::v4(198, 18, uint8_t(next >> 8), uint8_t(next)) : real;
  };
  auto plan = nv::resolver::planQuery(qbytes, ctx);
  if (plan.kind == nv::resolver::QueryPlan::respond) {
    if (!plan.response.empty() && nv::dns::decode(plan.response).err) std::abort();
    return 0;
  }
  if (plan.kind != nv::resolver::QueryPlan::forward) return 0;
  (void)nv::resolver::eligibleResolver(nv::IPAddr::v4(95, 1, 1, 1), plan.policyName, ctx);
  auto reply = nv::resolver::parseDNSReply(rbytes, plan.query);
  if (reply.err) return 0;
  auto d = nv::resolver::answerReply(plan.query, plan.policyName, rbytes, reply.value, ctx);
  std::vector<uint8_t> response = d.recover ? nv::resolver::answerRecovered(plan.query, reply.value, ctx)
                                            : d.response;
  check(response, plan.query, "udp");
  check(response, plan.query, "tcp");
  return 0;
}
