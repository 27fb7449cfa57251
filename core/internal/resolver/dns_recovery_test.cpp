/*
 * Tests the media type parser and the checks on a fetched reply with plain values in place of an
 * HTTP exchange. The reply cases start from one good message and spoil it in one respect each, so
 * the expected error identifies the check that fired.
 */
#include "core/internal/resolver/dns_recovery.hpp"

#include <gtest/gtest.h>

#include "core/internal/resolver/dns_answer.hpp"

namespace nv::resolver {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DnsRecovery, MediaType) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"application/dns-message", true},
      {"Application/DNS-Message", true},
      {"application/dns-message; charset=binary", true},
      {"application/dns-message;x=\"a;b\"", true},
      {" application/dns-message ;", true},
      {"application/octet-stream", false},
      {"application/dns-message-x", false},
      {"application/dns-message; =x", false},
      {"application/dns-message; x=\"open", false},
      {"application/dns-message junk", false},
      {"application", false},
      {"", false},
  };
  // The rejected values cover a wrong type, a longer subtype, a parameter without a name, an
  // unclosed quote, and text after the type without a semicolon.
  for (const auto& c : cases) EXPECT_EQ(dnsMessageMediaType(c.value), c.ok) << c.value;
}

TEST(DnsRecovery, FetchedReplies) {
  dns::Message q;
  q.header.id = 0x0d0e;
  q.header.rd = true;
  q.questions.push_back({"shop.ru.", dns::kTypeA, dns::kClassIN});
  dns::Message r = q;
  r.header.qr = true;
  r.answers.push_back(dns::Record::a("shop.ru.", 60, *IPAddr::parse("93.0.0.1")));
  Bytes good = dns::encode(r).value;
  const char* type = "application/dns-message";

  // A parameter after the media type must not get the reply rejected.
  auto ok = recoveredReply(200, "application/dns-message; q=1", good, q);
  ASSERT_FALSE(ok.err) << errorText(ok.err);
  EXPECT_EQ(ok.value.answers.size(), 1u);

  dns::Message tc = r;
  tc.header.tc = true;
  dns::Message otherId = r;
  otherId.header.id = 1;
  Bytes big = good;
  // A good message padded with zeros to one byte over the limit, so that size is the only reason
  // to reject it.
  big.resize(65536);
  struct Case {
    const char* what;
    int status;
    const char* contentType;
    Bytes body;
    Error want;
  } cases[] = {
      {"status 204", 204, type, good, ErrInvalidAuthenticatedResponse},
      {"octet stream", 200, "application/octet-stream", good, ErrInvalidAuthenticatedResponse},
      {"65,536-byte body", 200, type, big, ErrInvalidAuthenticatedBody},
      {"truncated", 200, type, dns::encode(tc).value, ErrTruncatedAuthenticatedResponse},
      {"other ID", 200, type, dns::encode(otherId).value, ErrInvalidDNSResponse},
  };
  // The "other ID" case expects the DNS parser's own error, which recoveredReply passes on
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(recoveredReply(c.status, c.contentType, c.body, q).err, c.want) << c.what;
  // 65,535 bytes is allowed: the message decodes with trailing bytes ignored.
  big.resize(65535);
  EXPECT_FALSE(recoveredReply(200, type, big, q).err);
}

}  // namespace
}  // namespace nv::resolver
