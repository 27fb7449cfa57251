// The virtual resolver's decisions, without I/O: which queries are answered at once, which
// resolvers may be asked, whether a resolver's reply fits the query, how addresses of domestic
// names are rewritten to aliases, and how a response is cut down for UDP. The router owns the
// sockets, the time-outs and the counters, and calls these in the order of its lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"
#include "core/internal/dns/message.hpp"
#include "core/internal/rupolicy/policy.hpp"

namespace nv::resolver {

inline const Error ErrInvalidDNSResponse = makeError("invalid DNS response");
inline const Error ErrNoAliasTable = makeError("no direct IP alias table");

// Hands out the alias address that stands for a real address for ttl seconds (the alias
// table's `alias`); its errors are passed on.
using AliasFunc = std::function<Result<IPAddr>(const IPAddr& real, uint32_t ttl)>;

inline constexpr uint32_t kMaxAliasTTL = 30;
inline constexpr size_t kMaxChain = 16;
inline constexpr size_t kUDPLimit = 512;
inline constexpr size_t kEDNSLimit = 1232;

// What the router needs to know about its surroundings to answer.
struct AnswerContext {
  const rupolicy::Policy* policy = nullptr;
  AliasFunc alias;
  bool directOnly4 = false;  // no tunnel IPv4 address: A answers keep direct addresses only
  bool directOnly6 = false;
};

// The first look at a query from the operating system.
struct QueryPlan {
  enum Kind { drop, respond, forward };
  Kind kind = drop;
  std::vector<uint8_t> response;  // respond: the whole answer (may be empty: nothing is sent)
  dns::Message query;             // respond and forward: the decoded query
  bool policyName = false;        // forward: the question name is on the domestic list
};
QueryPlan planQuery(std::span<const uint8_t> query, const AnswerContext& ctx);

// Whether a resolver may be asked: directly for a domestic name, through the tunnel otherwise.
bool eligibleResolver(const IPAddr& resolver, bool policyName, const AnswerContext& ctx);

// A resolver's reply must answer this very query; otherwise ErrInvalidDNSResponse.
Result<dns::Message> parseDNSReply(std::span<const uint8_t> reply, const dns::Message& query);

// A response carrying only the query's question(s) and the given code; empty when it cannot be
// packed.
std::vector<uint8_t> dnsError(const dns::Message& query, uint8_t code);

// The question name and the CNAME targets reached from it, in lower case, at most 16 targets.
std::set<std::string> cnameChain(const dns::Message& reply, const dns::Question& question);

// The address handed to the client for a real address of a domestic name.
Result<IPAddr> directAnswer(const IPAddr& address, uint32_t ttl, const AnswerContext& ctx);

// The reply with its answer section filtered to the chain, addresses rewritten (direct) or
// limited to direct-list addresses (not direct), TTLs capped, other sections emptied, AD clear.
Result<std::vector<uint8_t>> addressResponse(const dns::Message& reply,
                                             const std::set<std::string>& chain, bool direct,
                                             const dns::Question& question,
                                             const AnswerContext& ctx);

// Whether the reply's addresses in the chain include alias-range ones and no other
// non-public ones: then the answer is worth fetching again over DNS-over-HTTPS.
bool upstreamAlias(const dns::Message& reply, const std::set<std::string>& chain,
                   const dns::Question& question);

// What to do with a resolver's reply that parseDNSReply accepted.
struct ReplyDecision {
  std::vector<uint8_t> response;  // the answer before the size limit (empty: nothing to send)
  bool recover = false;  // fetch again over DNS-over-HTTPS, then call answerRecovered
};
ReplyDecision answerReply(const dns::Message& query, bool policyName,
                          std::span<const uint8_t> replyBytes, const dns::Message& reply,
                          const AnswerContext& ctx);
// The answer from a reply fetched again over DNS-over-HTTPS (already checked by
// parseDNSReply); a failed recovery is dnsError(query, SERVFAIL).
std::vector<uint8_t> answerRecovered(const dns::Message& query, const dns::Message& fetched,
                                     const AnswerContext& ctx);

// The largest response the client takes over this network ("udp" or "tcp").
size_t responseLimit(const dns::Message& query, std::string_view network);
// A response over the limit becomes its header and questions only, with TC set.
std::vector<uint8_t> limitResponse(std::vector<uint8_t> response, const dns::Message& query,
                                   std::string_view network);

}  // namespace nv::resolver
