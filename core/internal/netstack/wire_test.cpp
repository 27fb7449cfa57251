/*
 * Checks the packet parsers and builders against each other, and then the reassembler on top of
 * them. Well-formed packets come from the builders and are parsed back. Malformed ones start as a
 * good packet with one field changed, or are laid out by hand, and must be refused. Where a change
 * would also spoil a checksum, helpers recompute it so that the intended check is the one under
 * test. The reassembly tests cut datagrams with fragment, parse each piece with parseIp and pass
 * it to a Reassembler in a chosen order.
 */
#include "core/internal/netstack/wire.hpp"

#include <gtest/gtest.h>

#include "core/internal/netstack/reassembly.hpp"

namespace nv::netstack::wire {
namespace {

using namespace std::chrono_literals;
using V = std::vector<uint8_t>;

const IPAddr kA4 = *IPAddr::parse("192.0.2.1"), kB4 = *IPAddr::parse("198.51.100.2");
const IPAddr kA6 = *IPAddr::parse("2001:db8::1"), kB6 = *IPAddr::parse("2001:db8::2");

// Five payload bytes make a 13-byte datagram, whose odd length also exercises the checksum of a
// lone last byte.
V udp4() { return buildUdp(kA4, kB4, 1234, 53, V{1, 2, 3, 4, 5}); }
V udp6() { return buildUdp(kA6, kB6, 1234, 53, V{1, 2, 3, 4, 5}); }

// Makes the checksum match again after a header edit, so that a refusal is due to the edited
// field. It reads the header length from the low nibble, so an edit to that nibble must come
// first.
void fixIpv4Checksum(V& p) {
  put16(&p[10], 0);
  put16(&p[10], onesFold(onesSum(Bytes(p.data(), size_t(p[0] & 0xf) * 4))));
}

TEST(Checksum, KnownHeader) {
  // A textbook IPv4 header whose checksum is 0xb861.
  V h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
         0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(onesFold(onesSum(h)), 0xb861);
  // A lone last byte counts as the high half of a word whose low half is zero.
  V odd = {0x01, 0x02, 0x03};
  EXPECT_EQ(onesSum(odd), 0x0102u + 0x0300u);
}

TEST(Checksum, WideSumMatchesWordByWordSum) {
  // A pattern, and all ones (the largest words, where a narrow accumulator would wrap).
  for (size_t size : {301, 1501}) {
    V data(size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = size == 301 ? uint8_t(i * 131 + 7) : 0xff;
    // Nine start offsets cover every alignment within 8 bytes, and the step of 13 makes the
    // lengths alternate between even and odd.
    for (size_t start = 0; start < 9; ++start) {
      for (size_t len = 0; start + len <= data.size(); len += 13) {
        // A 64-bit reference cannot overflow at these sizes. It starts from a nonzero seed, which
        // also tests that onesSum carries on from an earlier sum.
        uint64_t ref = 0x1234;
        for (size_t i = 0; i < len; i += 2)
          ref += uint32_t(data[start + i] << 8 | (i + 1 < len ? data[start + i + 1] : 0));
        // Folding carries back in equals taking the remainder by 0xffff: 0x1234 + 0xffff = 0x11233
        // comes back to 0x1234. A nonzero sum never folds to zero, so a remainder of 0 stands for
        // 0xffff.
        EXPECT_EQ(onesFold(onesSum(Bytes(data).subspan(start, len), 0x1234)),
                  onesFold(uint32_t(ref % 0xffff) ? uint32_t(ref % 0xffff) : 0xffff))
            << size << " " << start << " " << len;
      }
    }
  }
}

TEST(Ip, ParsesWhatItBuilds) {
  for (const V& p : {udp4(), udp6()}) {
    auto ip = parseIp(p);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->proto, kUdp);
    // Uses the addresses as parsed, so an address read wrongly would also fail the UDP checksum.
    auto u = parseUdp(ip->payload, ip->src, ip->dst);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->srcPort, 1234);
    EXPECT_EQ(u->dstPort, 53);
    EXPECT_EQ(V(u->payload.begin(), u->payload.end()), (V{1, 2, 3, 4, 5}));
  }
}

TEST(Ip, TrailingPaddingIsCut) {
  V p = udp4();
  p.insert(p.end(), {0, 0, 0});
  auto ip = parseIp(p);
  ASSERT_TRUE(ip);
  // 8 header bytes plus 5 of payload; the three added bytes lie past the total length and must not
  // show up.
  EXPECT_EQ(ip->payload.size(), 13u);
}

// Each case makes its packet only when the loop calls it, and its name is printed if parseIp
// accepts the packet.
TEST(Ip, MalformedPacketsAreRefused) {
  struct Case {
    const char* name;
    std::function<V()> make;
  };
  const Case cases[] = {
      {"empty", [] { return V{}; }},
      {"version 5", [] { V p = udp4(); p[0] = 0x55; return p; }},
      {"IPv4 shorter than a header", [] { V p = udp4(); p.resize(19); return p; }},
      {"IPv4 header length under 20", [] { V p = udp4(); p[0] = 0x44; fixIpv4Checksum(p); return p; }},
      {"IPv4 header length past the total", [] { V p = udp4(); p[0] = 0x4f; return p; }},
      {"IPv4 total length past the data", [] { V p = udp4(); put16(&p[2], 200); fixIpv4Checksum(p); return p; }},
      {"IPv4 total length under the header", [] { V p = udp4(); put16(&p[2], 10); fixIpv4Checksum(p); return p; }},
      {"IPv4 bad header checksum", [] { V p = udp4(); p[8] ^= 1; return p; }},
      {"IPv6 shorter than a header", [] { V p = udp6(); p.resize(39); return p; }},
      {"IPv6 payload length past the data", [] { V p = udp6(); put16(&p[4], 500); return p; }},
      {"IPv6 hop-by-hop running past the end",
       [] {
         // Only 8 bytes follow the fixed header, while the extension header claims 8 * (4 + 1) =
         // 40.
         V p(48, 0);
         p[0] = 0x60;
         put16(&p[4], 8);
         p[6] = 0;     // hop-by-hop
         p[40] = 6;    // then TCP
         p[41] = 4;    // 40 bytes long
         return p;
       }},
      {"IPv6 fragment header cut short",
       [] {
         // The walk stops at the fragment header at offset 40, which needs 8 bytes where only 4
         // remain.
         V p(44, 0);
         p[0] = 0x60;
         put16(&p[4], 4);
         p[6] = kFragment6;
         return p;
       }},
      {"IPv6 endless options chain",
       [] {
         // Ten 8-byte headers, each naming another of its kind. The walk gives up after eight, at
         // offset 104 of 120, so the refusal comes from the limit and not from running out of
         // data.
         V p(40 + 8 * 10, 0);
         p[0] = 0x60;
         put16(&p[4], 80);
         p[6] = 60;
         for (size_t i = 40; i < p.size(); i += 8) p[i] = 60;
         return p;
       }},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseIp(c.make())) << c.name;
}

TEST(Ip, Ipv6ExtensionHeadersAreWalked) {
  V base = udp6();
  // Hop-by-hop (8 bytes) and destination options (16 bytes) in front of the UDP header.
  V p(base.begin(), base.begin() + 40);
  p[6] = 0;
  // The walk reads just the first two bytes of each header, so zeros will do for the rest. Length
  // byte 0 means 8 bytes, and the 1 set below means 16.
  V hbh(8, 0), dst(16, 0);
  hbh[0] = 60;
  dst[0] = kUdp;
  dst[1] = 1;
  p.insert(p.end(), hbh.begin(), hbh.end());
  p.insert(p.end(), dst.begin(), dst.end());
  p.insert(p.end(), base.begin() + 40, base.end());
  // The payload length has to count the extension headers too: 8 + 16 + 13 = 37. With the old
  // value parseIp would cut the packet short.
  put16(&p[4], uint16_t(p.size() - 40));
  auto ip = parseIp(p);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->proto, kUdp);
  EXPECT_EQ(ip->payload.size(), base.size() - 40);
  EXPECT_TRUE(parseUdp(ip->payload, ip->src, ip->dst));
}

TEST(Tcp, OptionsRoundTrip) {
  TcpHeader h;
  h.srcPort = 1;
  h.dstPort = 2;
  h.seq = 0xdeadbeef;
  h.ack = 7;
  h.flags = kSyn | kAck;
  h.window = 1000;
  h.mss = 1460;
  h.wscale = 7;
  h.sackPermitted = true;
  auto p = buildTcp(kA6, kB6, h, V{9, 9});
  auto ip = parseIp(p);
  ASSERT_TRUE(ip);
  auto s = parseTcp(ip->payload, ip->src, ip->dst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->h.seq, 0xdeadbeef);
  EXPECT_EQ(s->h.mss, 1460);
  EXPECT_EQ(s->h.wscale, 7);
  EXPECT_TRUE(s->h.sackPermitted);
  EXPECT_EQ(s->payload.size(), 2u);
  // Selective acknowledgment blocks get a segment of their own, over IPv4. Three blocks take 4 +
  // 24 = 28 option bytes, and checking the last edge shows that none was lost or shifted.
  TcpHeader d;
  d.flags = kAck;
  d.sackCount = 3;
  d.sack = {{{1, 2}, {3, 4}, {5, 6}, {}}};
  auto q = buildTcp(kA4, kB4, d);
  auto ip2 = parseIp(q);
  auto s2 = parseTcp(ip2->payload, ip2->src, ip2->dst);
  ASSERT_TRUE(s2);
  ASSERT_EQ(s2->h.sackCount, 3);
  EXPECT_EQ(s2->h.sack[2].right, 6u);
}

TEST(Tcp, MalformedSegmentsAreRefused) {
  TcpHeader h;
  h.srcPort = 1;
  h.dstPort = 2;
  h.mss = 1400;
  auto good = buildTcp(kA4, kB4, h, V{1, 2, 3});
  // Drops the 20-byte IPv4 header. The maximum segment size is the only option, so its kind is at
  // byte 20, its length at 21, and the TCP header ends at 24.
  V seg(good.begin() + 20, good.end());
  // Recomputes the checksum after an edit; otherwise parseTcp would refuse the segment for that
  // before it looked at the options.
  auto reck = [](V s) {
    put16(&s[16], 0);
    put16(&s[16], onesFold(onesSum(s, pseudoSum(kA4, kB4, kTcp, uint32_t(s.size())))));
    return s;
  };
  ASSERT_TRUE(parseTcp(seg, kA4, kB4));
  struct Case {
    const char* name;
    V s;
  };
  // The segment has 27 bytes, so an offset nibble of 15 (60 bytes) is past its end. An option
  // length of 9 from byte 20 reaches 29, past the header end at 24.
  const Case cases[] = {
      {"short", V(seg.begin(), seg.begin() + 19)},
      {"offset under 20", [&] { V s = seg; s[12] = 0x40; return reck(s); }()},
      {"offset past the end", [&] { V s = seg; s[12] = 0xf0; return reck(s); }()},
      {"option length 0", [&] { V s = seg; s[21] = 0; return reck(s); }()},
      {"option running past the header", [&] { V s = seg; s[21] = 9; return reck(s); }()},
      {"bad checksum", [&] { V s = seg; s.back() ^= 1; return s; }()},
      {"checksum over other addresses", seg},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The last case is the unchanged segment, refused only because it is checked against another
    // destination. It must stay last in the table.
    bool last = i + 1 == std::size(cases);
    EXPECT_FALSE(parseTcp(c.s, kA4, last ? kA4 : kB4)) << c.name;
  }
}

TEST(Udp, MalformedDatagramsAreRefused) {
  const V p4 = udp4(), p6 = udp6();
  V d4(p4.begin() + 20, p4.end());
  V d6(p6.begin() + 40, p6.end());
  struct Case {
    const char* name;
    V d;
    bool v6;
  };
  // The edited lengths need no new checksum, because parseUdp compares them with 8 and with the 13
  // bytes present before it sums anything.
  const Case cases[] = {
      {"short", V(d4.begin(), d4.begin() + 7), false},
      {"length under 8", [&] { V d = d4; put16(&d[4], 7); return d; }(), false},
      {"length past the data", [&] { V d = d4; put16(&d[4], 100); return d; }(), false},
      {"bad checksum", [&] { V d = d4; d.back() ^= 1; return d; }(), false},
      {"IPv6 without checksum", [&] { V d = d6; put16(&d[6], 0); return d; }(), true},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(c.v6 ? parseUdp(c.d, kA6, kB6) : parseUdp(c.d, kA4, kB4)) << c.name;
  V none = d4;
  put16(&none[6], 0);
  EXPECT_TRUE(parseUdp(none, kA4, kB4));  // IPv4 may omit the checksum
}

// Fragments of a UDP datagram, in the order given, through the reassembler.
std::optional<Reassembled> feed(Reassembler& r, const std::vector<V>& frags, const std::vector<size_t>& order,
                                Instant now = Instant{}) {
  // Keeps the last datagram completed and stays empty if none was. An index may appear twice in
  // order, which feeds the same piece again.
  std::optional<Reassembled> out;
  for (size_t i : order) {
    auto ip = parseIp(frags[i]);
    EXPECT_TRUE(ip && ip->fragment);
    if (auto got = r.add(*ip, now)) out = std::move(got);
  }
  return out;
}

TEST(Reassembly, AnyOrderRebuildsTheDatagram) {
  for (bool v6 : {false, true}) {
    V payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    auto whole = v6 ? buildUdp(kA6, kB6, 1, 2, payload) : buildUdp(kA4, kB4, 1, 2, payload);
    auto frags = fragment(whole, 1280, 77);
    // The 3008 bytes after the IP header split into 1256 + 1256 + 496 for IPv4 and 1232 + 1232 +
    // 544 for IPv6.
    ASSERT_EQ(frags.size(), 3u);
    Reassembler r;
    // The final piece comes first, so the total length is known before any of the data in front of
    // it.
    auto got = feed(r, frags, {2, 0, 1});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ip.proto, kUdp);
    auto u = parseUdp(got->ip.payload, got->ip.src, got->ip.dst);
    ASSERT_TRUE(u);
    EXPECT_EQ(V(u->payload.begin(), u->payload.end()), payload);
    // A finished datagram must leave nothing held in the reassembler.
    EXPECT_EQ(r.datagrams(), 0u);
    EXPECT_EQ(r.bytes(), 0u);
  }
}

TEST(Reassembly, OverlapsDuplicatesAndMismatchesDropTheDatagram) {
  auto whole = buildUdp(kA4, kB4, 1, 2, V(3000, 1));
  auto frags = fragment(whole, 1280, 5);
  Reassembler r;
  EXPECT_FALSE(feed(r, frags, {0, 0, 1, 2}));  // a duplicate counts as an overlap
  EXPECT_EQ(r.datagrams(), 1u);                // the later pieces started a new one
  Reassembler r2;
  V odd = frags[0];
  // Shortens the data from 1256 to 1253 bytes. Total length and header checksum are both adjusted,
  // so parseIp accepts the piece and the reassembler has to turn it down.
  put16(&odd[2], uint16_t(odd.size() - 3));  // a middle fragment not a multiple of 8
  odd.resize(odd.size() - 3);
  fixIpv4Checksum(odd);
  EXPECT_FALSE(feed(r2, {odd}, {0}));
  EXPECT_EQ(r2.datagrams(), 0u);
}

TEST(Reassembly, LimitsAndTimeoutBoundTheMemory) {
  ReassemblyLimits l;
  l.maxDatagrams = 3;
  l.maxBytes = 4000;
  l.timeout = 5s;
  Reassembler r(l);
  for (uint32_t id = 0; id < 10; ++id) {
    auto frags = fragment(buildUdp(kA4, kB4, 1, 2, V(3000, 1)), 1280, id);
    // Only the first piece of each datagram is fed, each under a new id, so none completes and the
    // limits alone keep the memory down.
    feed(r, frags, {0});
    EXPECT_LE(r.datagrams(), 3u);
    EXPECT_LE(r.bytes(), 4000u);
  }
  ASSERT_TRUE(r.nextDeadline());
  // The pieces arrived at time zero, so 6 seconds is past their 5-second timeout.
  r.expire(Instant{} + 6s);
  EXPECT_EQ(r.datagrams(), 0u);
  EXPECT_EQ(r.bytes(), 0u);
}

}  // namespace
}  // namespace nv::netstack::wire
