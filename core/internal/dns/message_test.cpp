/*
 * Checks the DNS codec by comparing encoded bytes and decoded values with wire forms written out
 * by hand. Small helpers build byte strings and one message that fills all four sections, and the
 * tests send these through encode and decode in both directions. Malformed input sits in tables
 * that name the exact error expected, so a change of error kind fails as surely as a missed
 * refusal. The last test covers the TCP framing, where one reader must give the same messages
 * however the stream is cut.
 */
#include "core/internal/dns/message.hpp"

#include <gtest/gtest.h>

namespace nv::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// The parse result is dereferenced unchecked, so pass only well-formed address literals.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// Id 0x1234 and flags 0x8180 (response, recursion desired and available, no error), then the four
// counts in big-endian order. It is 12 bytes long, so whatever a test appends starts at offset 12;
// the hand-written pointers {0xC0, 12} rely on that.
Bytes header(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
  return {0x12, 0x34, 0x81, 0x80, uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an),
          uint8_t(ns >> 8),  uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every section is filled and each kind of body appears: CNAME, A, AAAA, OPT and two kept as
// bytes. The values must already be in the form decode produces, since the round trip compares
// whole messages for equality.
Message sample() {
  Message m;
  m.header.id = 0xBEEF;
  m.header.qr = true;
  m.header.rd = m.header.ra = m.header.ad = m.header.z = true;
  m.header.opcode = 0;
  m.header.rcode = kNoError;
  m.questions.push_back({"www.Example.test.", kTypeA, kClassIN});
  m.answers.push_back(Record::cname("www.Example.test.", 300, "edge.example.test."));
  m.answers.push_back(Record::a("edge.example.test.", 60, ip("93.0.0.1")));
  m.answers.push_back(Record::aaaa("edge.example.test.", 60, ip("2a0b:1::1")));
  Record txt;
  txt.name = "example.test.";
  txt.type = kTypeTXT;
  txt.ttl = 5;
  // The leading 3 is the length octet of the TXT string; the codec keeps it as part of the opaque
  // body.
  txt.data = {3, 'a', 'b', 'c'};
  m.authorities.push_back(txt);
  Record mx;
  mx.name = "example.test.";
  mx.type = kTypeMX;
  // Preference 10, then the exchange uncompressed. Decoding expands names in MX bodies, so a
  // compressed name here would never compare equal after a round trip.
  mx.data = cat({0, 10}, nameWire("mail.example.test.").value);
  m.authorities.push_back(mx);
  m.additionals.push_back(Record::opt(1232, {{10, {1, 2, 3, 4, 5, 6, 7, 8}}}));
  return m;
}

TEST(DnsMessage, RoundTripWithAndWithoutCompression) {
  Message m = sample();
  auto packed = encode(m);
  ASSERT_FALSE(packed.err) << errorText(packed.err);
  auto plain = encode(m, {.compress = false});
  ASSERT_FALSE(plain.err);
  // The names share suffixes, so compression must save bytes; equal sizes would mean that the
  // option has no effect.
  EXPECT_LT(packed.value.size(), plain.value.size());
  for (const Bytes* wire : {&packed.value, &plain.value}) {
    auto back = decode(*wire);
    ASSERT_FALSE(back.err) << errorText(back.err);
    EXPECT_EQ(back.value, m);
    ASSERT_NE(back.value.opt(), nullptr);
    EXPECT_EQ(back.value.opt()->cls, 1232);
  }
  // Case is kept, and the compressed suffix of a differently cased name is not shared.
  auto back = decode(packed.value).value;
  EXPECT_EQ(back.questions[0].name, "www.Example.test.");
  EXPECT_EQ(back.answers[1].name, "edge.example.test.");
}

TEST(DnsMessage, HeaderFlags) {
  Message m;
  m.header = {.id = 7, .qr = true, .opcode = 5, .aa = true, .tc = true, .rd = false, .ra = true,
              .z = false, .ad = false, .cd = true, .rcode = kRefused};
  auto w = encode(m).value;
  // 0xAE is 1 0101 1 1 0: qr, opcode 5, aa, tc, and rd clear. 0x95 is 1 0 0 1 0101: ra, z and ad
  // clear, cd, rcode 5. Opcode and rcode are nonzero so that a wrong shift or mask shows.
  EXPECT_EQ(w, (Bytes{0, 7, 0xAE, 0x95, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decode(w).value.header, m.header);
}

TEST(DnsMessage, ExpandsCompressedNamesInClassicBodies) {
  // An MX body whose exchange points back at the question name: kept expanded, so the
  // record can be packed into another message at another offset.
  Bytes q = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1};
  // RDLENGTH is 9: two octets of preference, five for the label "mail" and two for the pointer.
  // Expanded, the body grows to 21 octets, as the pointer gives way to the 14 octets of
  // "example.test.".
  Bytes rr = {0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 9, 0, 5, 4, 'm', 'a', 'i', 'l', 0xC0, 12};
  auto m = decode(cat(cat(header(1, 1), q), rr));
  ASSERT_FALSE(m.err) << errorText(m.err);
  EXPECT_EQ(m.value.answers[0].data, cat({0, 5}, nameWire("mail.example.test.").value));
  // Without the question the name at offset 12 is gone and the record itself moves there, so a
  // body that still held the raw pointer would now decode to something else.
  m.value.questions.clear();
  auto again = decode(encode(m.value).value);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value.answers[0].data, m.value.answers[0].data);
}

TEST(DnsMessage, RefusesMalformedNames) {
  Bytes tail = {0, 1, 0, 1};
  // Sixty-four bytes: the first becomes the length octet 63 and the other 63 are the label.
  Bytes label63(64, 'a');
  label63[0] = 63;
  Bytes longName;  // four 63-octet labels: 256 octets with the root
  for (int i = 0; i < 4; ++i) longName = cat(longName, label63);
  longName.push_back(0);
  // Counted with length octets: 3 * 64 + 62 + 1 for the root = 255, the largest name accepted.
  Bytes fitName;  // three 63-octet labels and one of 61: exactly 255
  for (int i = 0; i < 3; ++i) fitName = cat(fitName, label63);
  fitName = cat(fitName, cat(Bytes{61}, Bytes(61, 'b')));
  fitName.push_back(0);
  // Names start at offset 12. A pointer must lead to before the start of the name that holds it:
  // in the loop case the pointer at 14 goes back to 12, yet that is its own first label, so it is
  // refused. The top bits of 0x41 are 01, neither a plain label nor a pointer. A want of nullptr
  // means that the input must decode.
  struct Case {
    const char* what;
    Bytes wire;
    Error want;
  } cases[] = {
      {"self pointer", cat(cat(header(1), {0xC0, 12}), tail), ErrBadPointer},
      {"forward pointer", cat(cat(header(1), {0xC0, 14, 0}), tail), ErrBadPointer},
      {"loop inside own labels", cat(cat(header(1), {1, 'a', 0xC0, 12}), tail), ErrBadPointer},
      {"extended label type", cat(cat(header(1), {0x41, 'a', 0}), tail), ErrBadLabel},
      {"dot inside a label", cat(cat(header(1), {3, 'a', '.', 'b', 0}), tail), ErrBadLabel},
      {"name over 255 octets", cat(cat(header(1), longName), tail), ErrNameTooLong},
      {"name of 255 octets", cat(cat(header(1), fitName), tail), nullptr},
      {"label past the end", cat(header(1), {5, 'a', 'b'}), ErrShortMessage},
      {"pointer cut", cat(header(1), {0xC0}), ErrShortMessage},
      {"short header", Bytes{0, 1, 2}, ErrShortMessage},
      {"question cut", cat(header(1), {0, 0, 1}), ErrShortMessage},
  };
  for (const auto& c : cases) {
    auto m = decode(c.wire);
    EXPECT_EQ(m.err, c.want) << c.what << ": " << errorText(m.err);
  }
  // A pointer chain that keeps going backwards across names is allowed but still bounded.
  Bytes chain = cat(header(3), {1, 'a', 0, 0, 1, 0, 1});           // a.        at 12
  chain = cat(chain, {1, 'b', 0xC0, 12, 0, 1, 0, 1});              // b.a.      at 19
  chain = cat(chain, {1, 'c', 0xC0, 19, 0, 1, 0, 1});              // c.b.a.    at 27
  auto m = decode(chain);
  ASSERT_FALSE(m.err);
  // Reading this name takes two jumps, from 27 to 19 and from there to 12, each to a name that
  // began earlier.
  EXPECT_EQ(m.value.questions[2].name, "c.b.a.");
}

TEST(DnsMessage, RefusesMalformedRecords) {
  Bytes q = {1, 'a', 0, 0, 1, 0, 1};
  // Builds a record owned by the question name, with RDLENGTH taken from the body. After the
  // 12-octet header, the 7-octet question and 12 octets of record fields, the body starts at
  // offset 31, which is why {0xC0, 31} points at the body's own first label.
  auto rr = [](uint16_t type, Bytes body) {
    Bytes b = {0xC0, 12, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 1,
               uint8_t(body.size() >> 8), uint8_t(body.size())};
    return cat(b, body);
  };
  // A body that is inconsistent within its stated length gives ErrBadRecord, while a stated length
  // that runs past the message gives ErrShortMessage.
  struct Case {
    const char* what;
    Bytes record;
    Error want;
  } cases[] = {
      {"A of 3 bytes", rr(kTypeA, {1, 2, 3}), ErrBadRecord},
      {"AAAA of 4 bytes", rr(kTypeAAAA, {1, 2, 3, 4}), ErrBadRecord},
      {"CNAME with bytes after the name", rr(kTypeCNAME, {1, 'b', 0, 9}), ErrBadRecord},
      {"CNAME running past its body", rr(kTypeCNAME, {3, 'b'}), ErrBadRecord},
      {"CNAME pointing into itself", rr(kTypeCNAME, {1, 'b', 0xC0, 31}), ErrBadPointer},
      {"OPT option cut", rr(kTypeOPT, {0, 10, 0, 8, 1}), ErrBadRecord},
      {"MX without exchange", rr(kTypeMX, {0, 1}), ErrBadRecord},
      {"body past the end", cat(rr(kTypeA, {}), {0}), ErrBadRecord},
  };
  for (auto& c : cases) {
    Bytes wire = cat(cat(header(1, 1), q), c.record);
    if (std::string_view(c.what) == "body past the end") {
      // The wire ends with the two RDLENGTH octets and one body byte, so size() - 2 is the low
      // octet of the length. It now claims 50 octets where one is left.
      wire[wire.size() - 2] = 50;  // RDLENGTH beyond the message
      c.want = ErrShortMessage;
    }
    EXPECT_EQ(decode(wire).err, c.want) << c.what;
  }
  // A CNAME whose target points back at the question decodes.
  auto ok = decode(cat(cat(header(1, 1), q), rr(kTypeCNAME, {1, 'b', 0xC0, 12})));
  ASSERT_FALSE(ok.err) << errorText(ok.err);
  EXPECT_EQ(ok.value.answers[0].target, "b.a.");
}

TEST(DnsMessage, EncoderRefusesBadInput) {
  struct Case {
    const char* what;
    Message m;
    Error want;
  };
  auto withQ = [](std::string name) {
    Message m;
    m.questions.push_back({std::move(name), kTypeA, kClassIN});
    return m;
  };
  // The record factories have no way to report an error, so a wrong address family is only refused
  // when the message is encoded.
  auto withR = [](Record r) {
    Message m;
    m.answers.push_back(std::move(r));
    return m;
  };
  // The long name is one octet over the limit: 3 * 64 + 63 + 1 for the root = 256. A wrong text
  // form gives ErrBadName, while lengths have errors of their own.
  Case cases[] = {
      {"empty label", withQ("a..b."), ErrBadName},
      {"label of 64", withQ(std::string(64, 'x') + ".test."), ErrBadLabel},
      {"name of 256", withQ(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                            std::string(63, 'c') + "." + std::string(62, 'd') + "."),
       ErrNameTooLong},
      {"A with an IPv6 address", withR(Record::a("a.", 1, ip("::1"))), ErrBadRecord},
      {"AAAA with an IPv4 address", withR(Record::aaaa("a.", 1, ip("1.2.3.4"))), ErrBadRecord},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.m).err, c.want) << c.what;
  // Names without the final dot and the root both encode.
  EXPECT_EQ(nameWire("a.b").value, (Bytes{1, 'a', 1, 'b', 0}));
  EXPECT_EQ(nameWire(".").value, (Bytes{0}));
  // A message over 65,535 bytes is refused.
  Message big;
  // Each body of 60,000 bytes fits its own 16-bit length; only the two together pass the message
  // limit.
  Record r;
  r.name = ".";
  r.type = kTypeTXT;
  r.data.assign(60000, 'x');
  big.answers = {r, r};
  EXPECT_EQ(encode(big).err, ErrTooLarge);
}

TEST(DnsMessage, CompressionPointsAtEarlierSuffixes) {
  Message m;
  m.questions.push_back({"a.example.test.", kTypeA, kClassIN});
  m.answers.push_back(Record::cname("a.example.test.", 1, "b.example.test."));
  auto w = encode(m).value;
  // question name at 12 (16 bytes), then the owner as a pointer to 12, and the target as
  // label "b" plus a pointer to "example.test." at 14.
  Bytes owner(w.begin() + 32, w.begin() + 34);
  // Offset 32 is the header (12) plus the question's name (16), type and class (4).
  EXPECT_EQ(owner, (Bytes{0xC0, 12}));
  Bytes target(w.end() - 4, w.end());
  // The record is the last thing in the message and its target the last field, so the final four
  // bytes are the target.
  EXPECT_EQ(target, (Bytes{1, 'b', 0xC0, 14}));
}

TEST(DnsMessage, Names) {
  EXPECT_TRUE(sameName("WWW.Example.TEST.", "www.example.test"));
  EXPECT_FALSE(sameName("www.example.test.", "www.example.tesu."));
  // Dropping the root's final dot leaves an empty string, so the two must match.
  EXPECT_TRUE(sameName(".", ""));
  EXPECT_EQ(lower("MiXeD.Test."), "mixed.test.");
}

TEST(DnsFrame, SplitsAStreamFedInPieces) {
  Message m = sample();
  Bytes one = encode(m).value;
  // Only the id differs, so a reader that returned the first message twice would be caught.
  m.header.id = 2;
  Bytes two = encode(m).value;
  Bytes stream = cat(frame(one).value, frame(two).value);
  // Steps of 1 and 2 cut the length prefix from its message, 7 cuts messages midway, and the whole
  // stream at once makes a single feed yield two messages.
  for (size_t step : {size_t(1), size_t(2), size_t(7), stream.size()}) {
    FrameReader r;
    std::vector<Bytes> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      r.feed(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
      while (auto msg = r.next()) got.push_back(*msg);
    }
    ASSERT_EQ(got.size(), 2u) << step;
    EXPECT_EQ(got[0], one);
    EXPECT_EQ(got[1], two);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_FALSE(r.error());
  }
  FrameReader bad;
  // Eleven is one below the 12-octet header, so the prefix alone is enough to fail, before a
  // single body byte arrives.
  bad.feed(Bytes{0, 11});
  EXPECT_FALSE(bad.next());
  EXPECT_EQ(bad.error(), ErrBadFrame);
  bad.feed(frame(one).value);
  EXPECT_FALSE(bad.next());  // the error sticks
  EXPECT_EQ(frame(Bytes(65536)).err, ErrTooLarge);
  // The largest message a 16-bit length can state, plus the two octets of the prefix.
  EXPECT_EQ(frame(Bytes(65535)).value.size(), 65537u);
}

}  // namespace
}  // namespace nv::dns
