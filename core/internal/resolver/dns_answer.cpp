/*
 * Decides what a client's DNS query gets back, using the messages and an AnswerContext. planQuery
 * drops a query, answers it at once or marks it for forwarding; a resolver's reply then goes
 * through parseDNSReply and answerReply, which passes it on, rebuilds it with addressResponse or
 * asks for a second fetch that answerRecovered turns into a response. limitResponse comes last and
 * cuts the result to size. answerReply and answerRecovered read the query's first question, which
 * planQuery guarantees by forwarding only queries with exactly one.
 */
#include "core/internal/resolver/dns_answer.hpp"

#include <algorithm>
#include <map>

#include "core/internal/split/addresses/addresses.hpp"

namespace nv::resolver {
namespace {

bool policyDomain(const AnswerContext& ctx, std::string_view lowerName) {
  return ctx.policy && ctx.policy->Domain(lowerName);
}

bool policyIP(const AnswerContext& ctx, const IPAddr& a) { return ctx.policy && ctx.policy->IP(a); }

bool addressType(uint16_t t) { return t == dns::kTypeA || t == dns::kTypeAAAA; }

bool svcbType(uint16_t t) { return t == dns::kTypeSVCB || t == dns::kTypeHTTPS; }

}  // namespace

QueryPlan planQuery(std::span<const uint8_t> bytes, const AnswerContext& ctx) {
  QueryPlan plan;
  auto q = dns::decode(bytes);
  if (q.err || q.value.header.qr) return plan;  // no answer at all
  plan.query = std::move(q.value);
  const auto& m = plan.query;
  plan.kind = QueryPlan::respond;
  if (m.header.opcode != 0 || m.questions.size() != 1 || m.questions[0].cls != dns::kClassIN) {
    plan.response = dnsError(m, dns::kRefused);
    return plan;
  }
  const auto& question = m.questions[0];
  plan.policyName = policyDomain(ctx, dns::lower(question.name));
  // These types can bring addresses of their own, such as the hints in HTTPS records, which
  // addressResponse does not rewrite, so a listed name gets an empty success instead.
  if (plan.policyName && (svcbType(question.type) || question.type == dns::kTypeANY)) {
    plan.response = dnsError(m, dns::kNoError);
    return plan;
  }
  plan.kind = QueryPlan::forward;
  return plan;
}

bool eligibleResolver(const IPAddr& resolver, bool policyName, const AnswerContext& ctx) {
  return policyName ? split::publicTarget(resolver) : !policyIP(ctx, resolver);
}

Result<dns::Message> parseDNSReply(std::span<const uint8_t> reply, const dns::Message& query) {
  auto m = dns::decode(reply);
  if (m.err || query.questions.size() != 1) return ErrInvalidDNSResponse;
  const auto& h = m.value.header;
  const auto& want = query.questions[0];
  if (!h.qr || h.id != query.header.id || h.opcode != query.header.opcode ||
      m.value.questions.size() != 1)
    return ErrInvalidDNSResponse;
  const auto& got = m.value.questions[0];
  if (got.type != want.type || got.cls != want.cls || !dns::sameName(got.name, want.name))
    return ErrInvalidDNSResponse;
  return std::move(m.value);
}

std::vector<uint8_t> dnsError(const dns::Message& query, uint8_t code) {
  dns::Message m;
  m.header.id = query.header.id;
  m.header.qr = true;
  m.header.rd = query.header.rd;
  m.header.ra = true;
  m.header.rcode = code & 0xF;
  m.questions = query.questions;
  auto packed = dns::encode(m);
  if (packed.err) return {};
  return std::move(packed.value);
}

std::set<std::string> cnameChain(const dns::Message& reply, const dns::Question& question) {
  std::string current = dns::lower(question.name);
  std::set<std::string> chain{current};
  std::map<std::string, std::string> targets;
  // With a -> b and b -> c the chain is {a, b, c} whatever the record order; with a -> b and b ->
  // a it stops at {a, b}. Of several CNAMEs for one name the last counts.
  for (const auto& r : reply.answers)
    if (r.type == dns::kTypeCNAME && r.cls == dns::kClassIN)
      targets[dns::lower(r.name)] = dns::lower(r.target);
  for (size_t i = 0; i < kMaxChain; ++i) {
    auto it = targets.find(current);
    if (it == targets.end() || chain.count(it->second)) break;
    chain.insert(it->second);
    current = it->second;
  }
  return chain;
}

Result<IPAddr> directAnswer(const IPAddr& address, uint32_t ttl, const AnswerContext& ctx) {
  // An address that is public and on the policy's list is handed out as it is; any other needs an
  // alias, and without an alias function the lookup fails.
  if (split::publicTarget(address) && policyIP(ctx, address)) return address;
  if (!ctx.alias) return ErrNoAliasTable;
  return ctx.alias(address, ttl);
}

Result<std::vector<uint8_t>> addressResponse(const dns::Message& reply,
                                             const std::set<std::string>& chain, bool direct,
                                             const dns::Question& question,
                                             const AnswerContext& ctx) {
  dns::Message out;
  out.header = reply.header;
  // The AD flag vouched for the resolver's data, not for an edited answer.
  out.header.ad = false;
  out.questions = reply.questions;
  for (const auto& r : reply.answers) {
    if (r.cls != dns::kClassIN || !chain.count(dns::lower(r.name))) continue;
    if ((r.type == dns::kTypeA && question.type == dns::kTypeA) ||
        (r.type == dns::kTypeAAAA && question.type == dns::kTypeAAAA)) {
      if (direct) {
        auto a = directAnswer(r.address, r.ttl, ctx);
        if (a.err) return a.err;
        dns::Record kept = r;
        kept.address = a.value;
        // A TTL of 300 becomes 30 and one of 5 stays 5, while the alias function is given the
        // record's own TTL.
        kept.ttl = std::min(r.ttl, kMaxAliasTTL);
        out.answers.push_back(std::move(kept));
      } else if (policyIP(ctx, r.address)) {
        // Addresses off the policy's list are dropped without an error, so the answer may end up
        // with none.
        out.answers.push_back(r);
      }
    } else if (r.type == dns::kTypeCNAME) {
      dns::Record kept = r;
      kept.ttl = std::min(r.ttl, kMaxAliasTTL);
      out.answers.push_back(std::move(kept));
    }
  }
  return dns::encode(out);
}

bool upstreamAlias(const dns::Message& reply, const std::set<std::string>& chain,
                   const dns::Question& question) {
  bool marked = false;
  for (const auto& r : reply.answers) {
    if (r.type != question.type || r.cls != dns::kClassIN || !addressType(r.type) ||
        !r.address.valid() || !chain.count(dns::lower(r.name)))
      continue;
    // Aliases mark the reply and public addresses pass, but a single other address ends the search
    // with false, even after an alias was seen.
    if (split::isAlias(r.address)) {
      marked = true;
    } else if (!split::publicTarget(r.address)) {
      return false;
    }
  }
  return marked;
}

ReplyDecision answerReply(const dns::Message& query, bool policyName,
                          std::span<const uint8_t> replyBytes, const dns::Message& reply,
                          const AnswerContext& ctx) {
  ReplyDecision d;
  const auto& question = query.questions.at(0);
  bool addressQuery = addressType(question.type);
  // Such an error reply would otherwise be passed on byte for byte further down, with its
  // addresses not rewritten.
  if (policyName && reply.header.rcode != dns::kNoError && !reply.answers.empty() && addressQuery) {
    d.response = dnsError(query, reply.header.rcode);
    return d;
  }
  auto chain = cnameChain(reply, question);
  // An unlisted name is treated as listed once its CNAME chain reaches one that is.
  bool direct = policyName;
  for (const auto& name : chain)
    if (!direct && policyDomain(ctx, name)) direct = true;
  if (direct && svcbType(question.type)) {
    d.response = dnsError(query, dns::kNoError);
    return d;
  }
  bool rewrite = direct || (question.type == dns::kTypeA && ctx.directOnly4) ||
                 (question.type == dns::kTypeAAAA && ctx.directOnly6);
  if (!rewrite || !addressQuery || reply.header.rcode != dns::kNoError) {
    d.response.assign(replyBytes.begin(), replyBytes.end());
    return d;
  }
  auto rewritten = addressResponse(reply, chain, direct, question, ctx);
  if (!rewritten.err) {
    d.response = std::move(rewritten.value);
    return d;
  }
  // A truncated reply may lack records, so it is not judged by those it has. Names that are direct
  // only through their chain end in SERVFAIL too.
  if (policyName && !reply.header.tc && upstreamAlias(reply, chain, question)) {
    d.recover = true;
    return d;
  }
  d.response = dnsError(query, dns::kServFail);
  return d;
}

std::vector<uint8_t> answerRecovered(const dns::Message& query, const dns::Message& fetched,
                                     const AnswerContext& ctx) {
  const auto& question = query.questions.at(0);
  if (fetched.header.rcode != dns::kNoError) return dnsError(query, fetched.header.rcode);
  // Recovery is asked for only when the question name itself is listed, hence direct is true. A
  // second failure ends in SERVFAIL, so there is no further round.
  auto rewritten = addressResponse(fetched, cnameChain(fetched, question), true, question, ctx);
  if (rewritten.err) return dnsError(query, dns::kServFail);
  return std::move(rewritten.value);
}

size_t responseLimit(const dns::Message& query, std::string_view network) {
  if (network != "udp") return dns::kMaxMessage;
  // The class field of an OPT record holds the client's UDP payload size: 4096 is cut to 1232 and
  // 100 is raised to 512.
  if (const auto* opt = query.opt()) return std::clamp<size_t>(opt->cls, kUDPLimit, kEDNSLimit);
  return kUDPLimit;
}

std::vector<uint8_t> limitResponse(std::vector<uint8_t> response, const dns::Message& query,
                                   std::string_view network) {
  if (response.size() <= responseLimit(query, network)) return response;
  auto m = dns::decode(response);
  if (m.err) return {};
  // A 600-byte UDP response to a query without OPT exceeds 512 and loses its records, any OPT
  // included; TC tells the client to ask again over TCP.
  m.value.header.tc = true;
  m.value.answers.clear();
  m.value.authorities.clear();
  m.value.additionals.clear();
  auto packed = dns::encode(m.value);
  if (packed.err) return {};
  return std::move(packed.value);
}

}  // namespace nv::resolver
