/*
 * Checks how DNS messages are planned, matched, rewritten and cut to size, without any network.
 * Most tests share a fixture whose context points at a fake policy and a fake alias table. Its
 * answer() helper takes a query and a reply through planQuery, parseDNSReply and answerReply in
 * that order and keeps the response bytes, so a test can compare either decoded fields or the
 * exact wire form. The last test swaps the fake table for split::AddressTable with a clock it
 * moves by hand.
 */
#include "core/internal/resolver/dns_answer.hpp"

#include <map>

#include <gtest/gtest.h>

#include "core/internal/split/addresses/addresses.hpp"
#include "core/internal/split/alias_table.hpp"

namespace nv::resolver {
namespace {

using Bytes = std::vector<uint8_t>;
using dns::Message;
using dns::Question;
using dns::Record;

// Dereferences the parse result directly, so callers pass only well-formed address literals.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// A free function, because the table test at the end has no fixture; the fixture's query()
// forwards here.
Message makeQuery(std::string name, uint16_t type, uint16_t id = 0x5151) {
  Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back({std::move(name), type, dns::kClassIN});
  return m;
}

// Names under "ru." and addresses in 95.0.0.0/8 and 2a02:6b8::/32 are domestic.
class TestPolicy final : public rupolicy::Policy {
 public:
  // Matches lower-case names with the final dot only, so a case such as "Mail.RU." also shows that
  // the name is lower-cased before the policy is asked. The size check keeps size() - 4 from
  // wrapping around on short names.
  bool Domain(std::string_view name) const override {
    return name == "ru." || (name.size() > 3 && name.substr(name.size() - 4) == ".ru.");
  }
  bool IP(const IPAddr& a) const override {
    return Prefix::parse("95.0.0.0/8")->contains(a) || Prefix::parse("2a02:6b8::/32")->contains(a);
  }
};

// Stands in for the alias table: same real address, same alias; refuses what the table refuses.
struct FakeAliases {
  std::map<IPAddr, IPAddr> byReal;
  // Every lifetime asked for, including those of refused addresses, since it is recorded before
  // the check. An empty list proves that the table was not consulted.
  std::vector<uint32_t> ttls;
  uint32_t next = 0x0102;
  Result<IPAddr> alias(const IPAddr& real, uint32_t ttl) {
    ttls.push_back(ttl);
    // Refused before the lookup, so a refused address neither gets an entry nor uses up a counter
    // value.
    if (!split::publicTarget(real)) return makeError("invalid direct DNS target");
    auto it = byReal.find(real);
    if (it != byReal.end()) return it->second;
    uint32_t c = next++;
    IPAddr a = real.is4() ? IPAddr::v4(198, uint8_t(18 + (c >> 16 & 1)), uint8_t(c >> 8), uint8_t(c))
                          : IPAddr::v6({0xfd, 0x4e, 0x65, 0x72, 0x61, 0x76, 0, 1, 0, 0, 0, 0, 0, 0,
                                        uint8_t(c >> 8), uint8_t(c)});
    byReal[real] = a;
    return a;
  }
};

// The context refers to the policy and the aliases by address, which holds because all three are
// members of one object. GoogleTest builds a new fixture for each test, so the alias counter and
// the recorded lifetimes start afresh.
class DnsAnswer : public ::testing::Test {
 protected:
  DnsAnswer() {
    ctx.policy = &policy;
    ctx.alias = [this](const IPAddr& real, uint32_t ttl) { return aliases.alias(real, ttl); };
  }

  static Message query(std::string name, uint16_t type, uint16_t id = 0x5151) {
    return makeQuery(std::move(name), type, id);
  }
  // Sets AD and adds an authority record and an OPT record on purpose: a reply passed through
  // unchanged still has them, a rewritten one does not, so tests can tell the two apart.
  static Message replyTo(const Message& q, std::vector<Record> answers, uint8_t rcode = 0) {
    Message r = q;
    r.header.qr = r.header.ra = r.header.ad = true;
    r.header.rcode = rcode;
    r.answers = std::move(answers);
    r.authorities.push_back(Record::a("ns.example.", 5, ip("11.22.33.44")));
    r.additionals.push_back(Record::opt(1232));
    return r;
  }
  // EXPECT does not stop the test, so after a failed encoding the value is still returned and the
  // failure shows in the report.
  static Bytes wire(const Message& m) {
    auto w = dns::encode(m);
    EXPECT_FALSE(w.err) << errorText(w.err);
    return w.value;
  }
  // The whole path after the exchange, as the router runs it.
  Message answer(const Message& q, const Message& reply, bool* recover = nullptr) {
    Bytes qb = wire(q);
    auto plan = planQuery(qb, ctx);
    EXPECT_EQ(plan.kind, QueryPlan::forward);
    Bytes rb = wire(reply);
    auto parsed = parseDNSReply(rb, plan.query);
    EXPECT_FALSE(parsed.err);
    // Takes the raw bytes beside the parsed form, since some replies must come out byte for byte
    // as they went in.
    auto d = answerReply(plan.query, plan.policyName, rb, parsed.value, ctx);
    if (recover) *recover = d.recover;
    // With a recovery wanted there is no answer yet: the caller gets an empty Message, and last
    // keeps the bytes of the previous call.
    if (d.recover) return {};
    last = d.response;
    auto m = dns::decode(d.response);
    EXPECT_FALSE(m.err) << errorText(m.err);
    return m.value;
  }

  TestPolicy policy;
  FakeAliases aliases;
  AnswerContext ctx;
  Bytes last;
};

// Input that must get no reply at all is dropped: a message with QR set, or bytes that do not
// decode. A decodable query that is not one IN question with opcode 0 is refused. HTTPS, SVCB and
// ANY for a policy name are answered on the spot with an empty NOERROR, while HTTPS for another
// name is forwarded.
TEST_F(DnsAnswer, PlansQueries) {
  Message two = query("a.ru.", dns::kTypeA);
  two.questions.push_back({"b.example.", dns::kTypeAAAA, dns::kClassIN});
  Message chaos = query("version.bind.", dns::kTypeTXT);
  chaos.questions[0].cls = dns::kClassCH;
  Message status = query("a.example.", dns::kTypeA);
  status.header.opcode = 2;
  Message response = query("a.example.", dns::kTypeA);
  response.header.qr = true;
  struct Case {
    const char* what;
    Bytes bytes;
    QueryPlan::Kind kind;
    int rcode;  // -1: no response checked
    bool policyName;
  } cases[] = {
      {"response sent as a query", wire(response), QueryPlan::drop, -1, false},
      {"undecodable", Bytes{1, 2, 3}, QueryPlan::drop, -1, false},
      {"two questions", wire(two), QueryPlan::respond, dns::kRefused, false},
      {"class CH", wire(chaos), QueryPlan::respond, dns::kRefused, false},
      {"opcode 2", wire(status), QueryPlan::respond, dns::kRefused, false},
      {"HTTPS for a policy name", wire(query("WWW.Yandex.RU.", dns::kTypeHTTPS)), QueryPlan::respond,
       dns::kNoError, true},
      {"SVCB for a policy name", wire(query("a.ru.", dns::kTypeSVCB)), QueryPlan::respond,
       dns::kNoError, true},
      {"ANY for a policy name", wire(query("a.ru.", dns::kTypeANY)), QueryPlan::respond,
       dns::kNoError, true},
      {"HTTPS for another name", wire(query("a.example.", dns::kTypeHTTPS)), QueryPlan::forward, -1,
       false},
      {"A for a policy name in capitals", wire(query("Mail.RU.", dns::kTypeA)), QueryPlan::forward,
       -1, true},
      {"A for another name", wire(query("a.example.", dns::kTypeA)), QueryPlan::forward, -1, false},
  };
  for (const auto& c : cases) {
    auto plan = planQuery(c.bytes, ctx);
    EXPECT_EQ(plan.kind, c.kind) << c.what;
    EXPECT_EQ(plan.policyName, c.policyName) << c.what;
    // Drop and forward cases carry -1, as they have no response to decode.
    if (c.rcode < 0) continue;
    auto m = dns::decode(plan.response);
    ASSERT_FALSE(m.err) << c.what;
    EXPECT_EQ(m.value.header.rcode, c.rcode) << c.what;
    EXPECT_TRUE(m.value.answers.empty()) << c.what;
    EXPECT_EQ(m.value.questions, plan.query.questions) << c.what;  // both questions echoed
  }
}

// Only the ID, RD and the question carry over from the query into an error response.
TEST_F(DnsAnswer, ErrorResponseHeader) {
  Message q = query("a.example.", dns::kTypeA, 0x7777);
  q.header.cd = q.header.ad = q.header.aa = true;
  q.header.opcode = 4;
  q.additionals.push_back(Record::opt(4096));
  auto m = dns::decode(dnsError(q, dns::kServFail)).value;
  // The whole header is compared, so a flag leaking from the query fails the test: CD, AD, AA and
  // opcode 4 are set above and must all come back cleared, while QR and RA are set.
  dns::Header want{.id = 0x7777, .qr = true, .opcode = 0, .aa = false, .tc = false, .rd = true,
                   .ra = true, .z = false, .ad = false, .cd = false, .rcode = dns::kServFail};
  EXPECT_EQ(m.header, want);
  EXPECT_EQ(m.questions, q.questions);
  EXPECT_TRUE(m.additionals.empty());
  Message bad = q;
  // The empty label in the middle cannot be encoded. The result is then an empty vector, which the
  // serving loop takes as nothing to send.
  bad.questions[0].name = "a..b.";
  EXPECT_TRUE(dnsError(bad, dns::kRefused).empty());
}

TEST_F(DnsAnswer, ResolverEligibility) {
  EXPECT_TRUE(eligibleResolver(ip("77.88.8.8"), true, ctx));
  EXPECT_FALSE(eligibleResolver(ip("10.0.0.1"), true, ctx));  // not reachable directly
  EXPECT_TRUE(eligibleResolver(ip("10.0.0.1"), false, ctx));
  EXPECT_FALSE(eligibleResolver(ip("95.1.1.1"), false, ctx));  // on the direct list
  EXPECT_TRUE(eligibleResolver(ip("95.1.1.1"), true, ctx));
}

TEST_F(DnsAnswer, RepliesMustAnswerTheQuery) {
  Message q = query("www.example.", dns::kTypeA, 9);
  Message good = replyTo(q, {});
  // The accepted reply differs from the query in letter case, so the name comparison has to ignore
  // case. Each variant below then breaks one thing more.
  good.questions[0].name = "WWW.Example.";
  auto withId = [&](uint16_t id) { Message m = good; m.header.id = id; return m; };
  auto notQR = good;
  notQR.header.qr = false;
  auto otherName = good;
  otherName.questions[0].name = "www.example.com.";
  auto otherType = good;
  otherType.questions[0].type = dns::kTypeAAAA;
  auto otherClass = good;
  otherClass.questions[0].cls = dns::kClassCH;
  auto twoQ = good;
  // The second question repeats the first, so it is the count that gets this reply rejected, not a
  // mismatch.
  twoQ.questions.push_back(twoQ.questions[0]);
  auto opcode = good;
  opcode.header.opcode = 1;
  EXPECT_FALSE(parseDNSReply(wire(good), q).err);
  for (const Message* m : {&notQR, &otherName, &otherType, &otherClass, &twoQ, &opcode})
    EXPECT_EQ(parseDNSReply(wire(*m), q).err, ErrInvalidDNSResponse);
  EXPECT_EQ(parseDNSReply(wire(withId(10)), q).err, ErrInvalidDNSResponse);
  // The ID is right and the QR bit is set, but three bytes are shorter than a DNS header.
  EXPECT_EQ(parseDNSReply(Bytes{0, 9, 0x80}, q).err, ErrInvalidDNSResponse);
}

TEST_F(DnsAnswer, PolicyNamesGetAliasesWithCappedTTL) {
  Message q = query("shop.ru.", dns::kTypeA);
  // One address that needs an alias, one that the policy already lists, and one listed with a TTL
  // below the cap.
  Message reply = replyTo(q, {Record::a("shop.ru.", 300, ip("93.0.0.1")),
                              Record::a("shop.ru.", 300, ip("95.0.0.7")),
                              Record::a("shop.ru.", 10, ip("95.0.0.8"))});
  Message got = answer(q, reply);
  ASSERT_EQ(got.answers.size(), 3u);
  IPAddr alias = got.answers[0].address;
  EXPECT_TRUE(split::alias4.contains(alias)) << alias.str();
  EXPECT_EQ(got.answers[0].ttl, 30u);
  EXPECT_EQ(aliases.ttls.at(0), 300u);  // the table clamps the lifetime itself
  EXPECT_EQ(got.answers[1].address, ip("95.0.0.7"));  // already direct by address
  EXPECT_EQ(got.answers[1].ttl, 30u);
  // The cap of 30 seconds only lowers: 300 becomes 30, and 10 stays 10.
  EXPECT_EQ(got.answers[2].ttl, 10u);
  EXPECT_EQ(got.header.id, q.header.id);
  // AD and the records that replyTo() put into the other two sections must not survive a rewrite.
  EXPECT_FALSE(got.header.ad);
  EXPECT_TRUE(got.authorities.empty());
  EXPECT_TRUE(got.additionals.empty());
  // The same real address within the alias lifetime: the same alias.
  EXPECT_EQ(answer(q, reply).answers[0].address, alias);

  Message six = query("shop.ru.", dns::kTypeAAAA);
  Message got6 = answer(six, replyTo(six, {Record::aaaa("shop.ru.", 60, ip("2a0b:1::1")),
                                          Record::a("shop.ru.", 60, ip("93.0.0.1"))}));
  ASSERT_EQ(got6.answers.size(), 1u);  // the A record does not answer an AAAA question
  EXPECT_TRUE(split::alias6.contains(got6.answers[0].address));
}

TEST_F(DnsAnswer, RcodesAndTypesOfPolicyNames) {
  Message six = query("shop.ru.", dns::kTypeAAAA);
  Message nx = replyTo(six, {}, dns::kNXDomain);
  answer(six, nx);
  EXPECT_EQ(last, wire(nx));  // passed on as the resolver sent it

  // The records of a failed reply are dropped, even though this one holds an address that could
  // have been given an alias.
  Message failed = replyTo(six, {Record::aaaa("shop.ru.", 60, ip("2a0b:1::1"))}, dns::kServFail);
  Message got = answer(six, failed);
  EXPECT_EQ(got.header.rcode, dns::kServFail);
  EXPECT_TRUE(got.answers.empty());

  Message mx = query("shop.ru.", dns::kTypeMX);
  Record body;
  body.name = "shop.ru.";
  body.type = dns::kTypeMX;
  body.data = {0, 10, 1, 'm', 0};
  Message mxReply = replyTo(mx, {body});
  // A type without addresses to rewrite goes through whole, with the authority and OPT records
  // from replyTo() still in place.
  answer(mx, mxReply);
  EXPECT_EQ(last, wire(mxReply));

  // HTTPS for a name whose chain reaches a policy name: empty NOERROR.
  Message https = query("cdn.example.", dns::kTypeHTTPS);
  // The asked name is not a policy name, so the query is forwarded and the policy match shows up
  // only in the reply's CNAME.
  got = answer(https, replyTo(https, {Record::cname("cdn.example.", 60, "edge.ru.")}));
  EXPECT_EQ(got.header.rcode, dns::kNoError);
  EXPECT_TRUE(got.answers.empty());

  // An A query through a CNAME into a policy name is rewritten too.
  Message viaCname = query("cdn.example.", dns::kTypeA);
  got = answer(viaCname, replyTo(viaCname, {Record::cname("cdn.example.", 600, "edge.ru."),
                                            Record::a("edge.ru.", 60, ip("93.0.0.2"))}));
  ASSERT_EQ(got.answers.size(), 2u);
  // The cap applies to the CNAME record as well as to the address: 600 becomes 30.
  EXPECT_EQ(got.answers[0].ttl, 30u);
  EXPECT_TRUE(split::alias4.contains(got.answers[1].address));
}

TEST_F(DnsAnswer, OtherNames) {
  Message q = query("www.example.", dns::kTypeA);
  // One address off the direct list and one on it. With a tunnel address both are returned;
  // without one only the second is.
  Message reply = replyTo(q, {Record::a("www.example.", 300, ip("93.0.0.1")),
                              Record::a("www.example.", 300, ip("95.0.0.1"))});
  answer(q, reply);
  EXPECT_EQ(last, wire(reply));  // through the tunnel, answered as the resolver answered
  EXPECT_TRUE(aliases.ttls.empty());

  // Without a tunnel IPv4 address only direct-list addresses are given, TTLs unchanged.
  ctx.directOnly4 = true;
  Message got = answer(q, reply);
  ASSERT_EQ(got.answers.size(), 1u);
  EXPECT_EQ(got.answers[0].address, ip("95.0.0.1"));
  // This path filters addresses and leaves the TTL alone; the cap of 30 seconds applies to answers
  // that touch a policy name.
  EXPECT_EQ(got.answers[0].ttl, 300u);
  EXPECT_TRUE(aliases.ttls.empty());
  Message six = query("www.example.", dns::kTypeAAAA);
  Message sixReply = replyTo(six, {Record::aaaa("www.example.", 300, ip("2a0b:1::1"))});
  answer(six, sixReply);
  EXPECT_EQ(last, wire(sixReply));  // IPv6 has a tunnel address
}

TEST_F(DnsAnswer, CnameChains) {
  // Mixed case in the question and in one target shows that the chain is collected in lower case.
  // The loop has to end with its two names instead of going round again.
  Question qa{"A.example.", dns::kTypeA, dns::kClassIN};
  Message loop;
  loop.answers = {Record::cname("a.example.", 1, "B.example."),
                  Record::cname("b.example.", 1, "a.example.")};
  EXPECT_EQ(cnameChain(loop, qa), (std::set<std::string>{"a.example.", "b.example."}));

  Message q = query("c0.ru.", dns::kTypeA);
  std::vector<Record> answers;
  // Builds c0 -> c1 up to c19 -> c20, which is longer than the chain may grow.
  for (int i = 0; i < 20; ++i)
    answers.push_back(Record::cname("c" + std::to_string(i) + ".ru.", 60,
                                    "c" + std::to_string(i + 1) + ".ru."));
  // Addresses at the last name inside the chain, at the first name outside it, and at the true end
  // of the CNAMEs.
  for (int i : {16, 17, 20}) answers.push_back(Record::a("c" + std::to_string(i) + ".ru.", 60,
                                                         IPAddr::v4(93, 0, 0, uint8_t(i))));
  Message reply = replyTo(q, answers);
  auto chain = cnameChain(reply, q.questions[0]);
  // The asked name plus 16 steps: c0 to c16.
  EXPECT_EQ(chain.size(), 17u);
  EXPECT_TRUE(chain.count("c16.ru."));
  EXPECT_FALSE(chain.count("c17.ru."));
  // Records are kept by their owner name. The names c0 to c16 own 17 CNAMEs, the last of them
  // pointing to c17, and c16 owns one address, which makes 18. The addresses of c17 and c20 fall
  // away.
  Message got = answer(q, reply);
  // The 16 CNAMEs from inside the chain plus the one address owned by c16.
  ASSERT_EQ(got.answers.size(), 18u);
  EXPECT_EQ(got.answers.back().type, dns::kTypeA);
  EXPECT_EQ(got.answers.back().name, "c16.ru.");
}

// Recovery is asked for when the asked policy name has an alias-range address next to a public
// one. A private address in the reply rules it out, and the client then gets SERVFAIL.
TEST_F(DnsAnswer, RecoveryOnlyForAliasRangeAnswers) {
  Message q = query("shop.ru.", dns::kTypeA);
  struct Case {
    const char* what;
    std::vector<Record> answers;
    bool recover;
  } cases[] = {
      {"alias-range and public", {Record::a("shop.ru.", 60, ip("198.18.0.5")),
                                  Record::a("shop.ru.", 60, ip("93.0.0.1"))}, true},
      {"alias-range and private", {Record::a("shop.ru.", 60, ip("198.18.0.5")),
                                   Record::a("shop.ru.", 60, ip("10.0.0.1"))}, false},
      {"private only", {Record::a("shop.ru.", 60, ip("10.0.0.1"))}, false},
  };
  for (const auto& c : cases) {
    bool recover = false;
    Message got = answer(q, replyTo(q, c.answers), &recover);
    EXPECT_EQ(recover, c.recover) << c.what;
    // The usable part of a bad reply is not handed out: the response has no records at all.
    if (!c.recover) {
      EXPECT_EQ(got.header.rcode, dns::kServFail) << c.what;
      EXPECT_TRUE(got.answers.empty()) << c.what;
    }
  }
  // An alias-range address owned by a name outside the chain does not count.
  Message outside = replyTo(q, {Record::a("shop.ru.", 60, ip("93.0.0.1")),
                                Record::a("other.ru.", 60, ip("198.18.0.5"))});
  // The chain is passed in, so the address of other.ru. is not counted although it sits in the
  // same answer section.
  EXPECT_FALSE(upstreamAlias(outside, cnameChain(outside, q.questions[0]), q.questions[0]));
  EXPECT_TRUE(upstreamAlias(replyTo(q, cases[0].answers), {"shop.ru."}, q.questions[0]));
  // A truncated reply is not fetched again.
  Message tc = replyTo(q, cases[0].answers);
  tc.header.tc = true;
  // Starts as true, so the false expected below can only come from the call.
  bool recover = true;
  EXPECT_EQ(answer(q, tc, &recover).header.rcode, dns::kServFail);
  EXPECT_FALSE(recover);
  // A recovery for a name reached only through the chain does not start.
  Message via = query("cdn.example.", dns::kTypeA);
  answer(via, replyTo(via, {Record::cname("cdn.example.", 1, "x.ru."),
                            Record::a("x.ru.", 1, ip("198.18.0.5"))}), &recover);
  EXPECT_FALSE(recover);

  auto fetched = [&](std::vector<Record> a, uint8_t rcode) { return replyTo(q, std::move(a), rcode); };
  // The fetched reply's rcode 3 is kept and its address record is discarded.
  auto nx = dns::decode(answerRecovered(q, fetched({Record::a("shop.ru.", 1, ip("93.0.0.1"))}, 3), ctx));
  EXPECT_EQ(nx.value.header.rcode, dns::kNXDomain);
  EXPECT_TRUE(nx.value.answers.empty());
  // Another alias-range address ends in SERVFAIL. answerRecovered() returns plain bytes and not a
  // decision, so it has no way to ask for a second recovery.
  auto again = dns::decode(answerRecovered(q, fetched({Record::a("shop.ru.", 1, ip("198.18.1.1"))}, 0), ctx));
  EXPECT_EQ(again.value.header.rcode, dns::kServFail);
  // A good fetched reply is rewritten like a normal one: a public address becomes an alias and the
  // TTL of 90 is cut to 30.
  auto good = dns::decode(answerRecovered(q, fetched({Record::a("shop.ru.", 90, ip("93.0.0.9"))}, 0), ctx));
  ASSERT_EQ(good.value.answers.size(), 1u);
  EXPECT_TRUE(split::alias4.contains(good.value.answers[0].address));
  EXPECT_EQ(good.value.answers[0].ttl, 30u);
}

// The address needs an alias and there is no function to ask for one, so the query fails instead
// of revealing the real address to the client.
TEST_F(DnsAnswer, NoAliasTableIsServfail) {
  ctx.alias = nullptr;
  Message q = query("shop.ru.", dns::kTypeA);
  EXPECT_EQ(answer(q, replyTo(q, {Record::a("shop.ru.", 60, ip("93.0.0.1"))})).header.rcode,
            dns::kServFail);
}

TEST_F(DnsAnswer, UdpSizeLimits) {
  Message q = query("big.example.", dns::kTypeA);
  std::vector<Record> many;
  // Forty records put the reply above the 512 bytes of plain UDP and below the 1232 upper limit,
  // so the query's OPT size alone decides whether it fits.
  for (int i = 0; i < 40; ++i) many.push_back(Record::a("big.example.", 60, IPAddr::v4(93, 0, 1, uint8_t(i))));
  Bytes r600 = wire(replyTo(q, many));  // about 700 bytes
  ASSERT_GT(r600.size(), 600u);
  ASSERT_LT(r600.size(), 1232u);
  auto withOpt = [&](uint16_t size) {
    Message m = q;
    m.additionals.push_back(Record::opt(size));
    return m;
  };
  // Over UDP the limit is the size in the query's OPT record held between 512 and 1232, or 512
  // without one: 4096 gives 1232, 100 gives 512, and 800 stays 800. TCP allows the full 65535.
  EXPECT_EQ(responseLimit(q, "udp"), 512u);
  EXPECT_EQ(responseLimit(withOpt(4096), "udp"), 1232u);
  EXPECT_EQ(responseLimit(withOpt(100), "udp"), 512u);
  EXPECT_EQ(responseLimit(withOpt(800), "udp"), 800u);
  EXPECT_EQ(responseLimit(q, "tcp"), 65535u);

  // An over-long reply is not trimmed record by record: all three record sections are emptied and
  // TC is set, which tells the client to ask again over TCP.
  auto cut = dns::decode(limitResponse(r600, q, "udp"));
  ASSERT_FALSE(cut.err);
  EXPECT_TRUE(cut.value.header.tc);
  EXPECT_EQ(cut.value.header.id, q.header.id);
  EXPECT_TRUE(cut.value.header.ad);  // the header otherwise stays as it was
  EXPECT_EQ(cut.value.questions, q.questions);
  EXPECT_TRUE(cut.value.answers.empty() && cut.value.authorities.empty() && cut.value.additionals.empty());
  EXPECT_EQ(limitResponse(r600, withOpt(4096), "udp"), r600);
  // The offered 100 is raised to 512, which is still too small for this reply.
  EXPECT_NE(limitResponse(r600, withOpt(100), "udp"), r600);
  EXPECT_EQ(limitResponse(r600, q, "tcp"), r600);
}

}  // namespace
}  // namespace nv::resolver

namespace nv::resolver {
namespace {

// With the router's own alias table: the answer's alias is the table's, and stays while live.
TEST(DnsAnswerWithTable, AliasesComeFromTheTable) {
  // The table reads this variable through a reference, so adding to it later moves the table's
  // time forward.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The first callback supplies 1280, or 5 * 256, which appears in the third byte of the first
  // alias: 198.18.5.0.
  split::AddressTable table([] { return Result<uint32_t>(uint32_t(5 * 256)); }, [&] { return now; });
  TestPolicy policy;
  AnswerContext ctx{&policy, [&](const IPAddr& real, uint32_t ttl) { return table.alias(real, ttl); }};
  Message q = makeQuery("shop.ru.", dns::kTypeA);
  Message reply = q;
  reply.header.qr = true;
  reply.answers = {Record::a("shop.ru.", 300, ip("93.0.0.1"))};
  // Encodes reply anew on each call, so a later change to its answers takes effect in the next
  // run. It passes true for the policy name itself and skips planQuery.
  auto run = [&] {
    auto parsed = parseDNSReply(dns::encode(reply).value, q);
    EXPECT_FALSE(parsed.err);
    auto d = answerReply(q, true, dns::encode(reply).value, parsed.value, ctx);
    return dns::decode(d.response).value;
  };
  Message first = run();
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_EQ(first.answers[0].address, ip("198.18.5.0"));
  EXPECT_EQ(first.answers[0].ttl, 30u);
  // The mapping also works backwards, from the alias to the real address.
  EXPECT_EQ(table.real(ip("198.18.5.0")), ip("93.0.0.1"));
  // Twenty seconds is within the 30-second TTL the client was given, so the alias must not have
  // changed.
  now += std::chrono::seconds(20);
  EXPECT_EQ(run().answers[0].address, ip("198.18.5.0"));
  // An address the table refuses (private) makes the answer SERVFAIL.
  reply.answers = {Record::a("shop.ru.", 300, ip("10.0.0.1"))};
  EXPECT_EQ(run().header.rcode, dns::kServFail);
}

}  // namespace
}  // namespace nv::resolver
