/*
 * Checks address parsing, packet building and IPv4 translation on packets made here. The
 * translation tests build a packet with Datagram, where needed with a transport checksum from
 * withTransport, translate it between kLocal and kWire, and then compare bytes or sum the header
 * and segment afresh. That full sum does not use the incremental arithmetic under test, so an
 * error in a delta shows up as a failed verification.
 */
#include "core/internal/packet/packet.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/checksum.hpp"

namespace nv::packet {
namespace {

const IPAddr kHost = IPAddr::v4(10, 0, 0, 2);
const IPAddr kGateway = IPAddr::v4(10, 0, 0, 1);
const IPAddr kLeased = IPAddr::v4(100, 64, 7, 9);
const IPAddr kLeasedGateway = IPAddr::v4(100, 64, 0, 1);
// In neither pair, so as the second address it has to survive a translation.
const IPAddr kRemote = IPAddr::v4(93, 184, 216, 34);
const IPv4Endpoints kLocal{kHost, kGateway};
const IPv4Endpoints kWire{kLeased, kLeasedGateway};

using Bytes = std::vector<uint8_t>;

uint16_t get16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
void put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// Sum of the IPv4 pseudo-header of packet p (header length 20).
uint32_t pseudo(const Bytes& p) {
  // Left unfolded, since it serves as the starting value for internetChecksum. The length counts
  // the segment without the 20-byte header.
  uint32_t s = 0;
  for (size_t i = 12; i < 20; i += 2) s += get16(p, i);
  s += p[9];
  s += static_cast<uint32_t>(p.size() - 20);
  return s;
}

// A range that includes its own correct checksum sums to 0.
bool headerVerifies(const Bytes& p) { return internetChecksum({p.data(), 20}) == 0; }
bool transportVerifies(const Bytes& p) { return internetChecksum({p.data() + 20, p.size() - 20}, pseudo(p)) == 0; }

// A TCP or UDP packet with a valid transport checksum at offset off.
Bytes withTransport(IPAddr src, IPAddr dst, uint8_t proto, size_t len, size_t off) {
  Bytes payload(len);
  for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  // The checksum field has to be zero while the sum is taken. Callers must keep off + 1 below len.
  payload[off] = payload[off + 1] = 0;
  Bytes p = Datagram(src, dst, proto, payload);
  put16(p, 20 + off, internetChecksum({p.data() + 20, p.size() - 20}, pseudo(p)));
  return p;
}

IPAddr src4(const Bytes& p) { return IPAddr::v4({p[12], p[13], p[14], p[15]}); }
IPAddr dst4(const Bytes& p) { return IPAddr::v4({p[16], p[17], p[18], p[19]}); }

TEST(Addresses, AcceptsOnlyMatchingLengths) {
  Bytes ok4 = Datagram(kHost, kRemote, 17, Bytes(8));
  auto info = Addresses(ok4);
  ASSERT_TRUE(info.valid);
  EXPECT_EQ(info.source, kHost);
  EXPECT_EQ(info.destination, kRemote);

  Bytes ok6 = Datagram(*IPAddr::parse("fd00::2"), *IPAddr::parse("2001:db8::1"), 58, Bytes(8));
  info = Addresses(ok6);
  ASSERT_TRUE(info.valid);
  EXPECT_EQ(info.destination, *IPAddr::parse("2001:db8::1"));

  Bytes longer = ok4;
  longer.push_back(0);
  Bytes shorter(ok4.begin(), ok4.end() - 1);
  Bytes shortHeader = ok4;
  // Four words make a 16-byte header, below the 20-byte minimum.
  shortHeader[0] = 0x44;
  Bytes bad6 = ok6;
  put16(bad6, 4, 9);
  // One byte more than a 16-bit length can state.
  Bytes huge(65536, 0);
  huge[0] = 0x45;
  Bytes nineteen(19, 0);
  nineteen[0] = 0x45;
  Bytes version5 = ok4;
  version5[0] = 0x55;
  for (const Bytes* p : {&longer, &shorter, &shortHeader, &bad6, &huge, &nineteen, &version5}) {
    EXPECT_FALSE(Addresses(*p).valid);
  }
}

TEST(Datagram, BuildsHeaders) {
  Bytes p = Datagram(kHost, kRemote, 1, Bytes{8, 0, 0, 0, 0, 1, 0, 1});
  ASSERT_EQ(p.size(), 28u);
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(get16(p, 2), 28);
  EXPECT_TRUE(headerVerifies(p));

  Bytes q = Datagram(*IPAddr::parse("fd00::2"), *IPAddr::parse("fd00::1"), 58, Bytes(8, 0xAB));
  ASSERT_EQ(q.size(), 48u);
  EXPECT_EQ(q[0], 0x60);
  EXPECT_EQ(get16(q, 4), 8);
  EXPECT_EQ(q[6], 58);
  EXPECT_EQ(q[7], 64);
  EXPECT_EQ(q[47], 0xAB);
}

TEST(TranslateIPv4, OutboundTCPRewritesBothAddressesAndChecksums) {
  // The gateway as destination makes both addresses change; with a remote one only the source
  // would.
  Bytes p = withTransport(kHost, kGateway, 6, 40, 16);
  ASSERT_TRUE(TranslateIPv4(p, kLocal, kWire, true));
  EXPECT_EQ(src4(p), kLeased);
  EXPECT_EQ(dst4(p), kLeasedGateway);
  EXPECT_TRUE(headerVerifies(p));
  EXPECT_TRUE(transportVerifies(p));

  // And back: the reply from the leased gateway reaches the host again.
  Bytes r = withTransport(kLeasedGateway, kLeased, 6, 40, 16);
  ASSERT_TRUE(TranslateIPv4(r, kWire, kLocal, false));
  EXPECT_EQ(src4(r), kGateway);
  EXPECT_EQ(dst4(r), kHost);
  EXPECT_TRUE(headerVerifies(r));
  EXPECT_TRUE(transportVerifies(r));
}

TEST(TranslateIPv4, RefusesForeignSourceUnchanged) {
  Bytes p = withTransport(kRemote, kGateway, 6, 20, 16);
  Bytes before = p;
  EXPECT_FALSE(TranslateIPv4(p, kLocal, kWire, true));
  // The whole packet is compared, which holds rewrite to testing the address before its first
  // write.
  EXPECT_EQ(p, before);
  Bytes mismatch = Datagram(kHost, kRemote, 17, Bytes(8));
  mismatch.push_back(0);
  EXPECT_FALSE(TranslateIPv4(mismatch, kLocal, kWire, true));
}

TEST(TranslateIPv4, UDPChecksumZeroAndWrap) {
  Bytes none = withTransport(kHost, kRemote, 17, 12, 6);
  // Byte 26 is the UDP checksum, 20 + 6. Zero means none was computed, and translation has to keep
  // it so.
  put16(none, 26, 0);
  ASSERT_TRUE(TranslateIPv4(none, kLocal, kWire, true));
  EXPECT_EQ(get16(none, 26), 0);
  EXPECT_TRUE(headerVerifies(none));

  // Find a payload whose translated checksum would be 0: it must come out as 0xFFFF.
  bool seen = false;
  // Each v changes the first payload word, at 20 + 8 = 28, and with it the checksum, until one
  // makes the translated value wrap. Only that replacement yields 0xFFFF here, as folding a
  // nonzero sum never gives 0.
  for (uint32_t v = 0; v < 0x10000 && !seen; ++v) {
    Bytes p = withTransport(kHost, kRemote, 17, 12, 6);
    put16(p, 28, static_cast<uint16_t>(v));
    put16(p, 26, 0);
    put16(p, 26, internetChecksum({p.data() + 20, p.size() - 20}, pseudo(p)));
    // Zero would mark the packet as having no checksum and skip the adjustment.
    if (get16(p, 26) == 0) continue;
    Bytes q = p;
    ASSERT_TRUE(TranslateIPv4(q, kLocal, kWire, true));
    if (get16(q, 26) == 0xFFFF) {
      seen = true;
      EXPECT_TRUE(transportVerifies(q));
    }
    ASSERT_NE(get16(q, 26), 0);
  }
  EXPECT_TRUE(seen);
}

TEST(TranslateIPv4, InboundICMPErrorRewritesQuote) {
  Bytes quoted = withTransport(kLeased, kRemote, 17, 8, 6);
  Bytes icmp{3, 1, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  put16(icmp, 2, internetChecksum(icmp));
  Bytes p = Datagram(kLeasedGateway, kLeased, 1, icmp);
  ASSERT_TRUE(TranslateIPv4(p, kWire, kLocal, false));
  EXPECT_EQ(dst4(p), kHost);
  EXPECT_EQ(src4(p), kGateway);
  EXPECT_TRUE(headerVerifies(p));
  Bytes inner(p.begin() + 28, p.end());
  EXPECT_EQ(src4(inner), kHost);
  EXPECT_TRUE(headerVerifies(inner));
  // ICMP over IPv4 sums no pseudo-header, so a result of 0 shows that the changes inside the quote
  // reached the outer checksum.
  EXPECT_EQ(internetChecksum({p.data() + 20, p.size() - 20}), 0);

  // A quote that was not sent by this end refuses the whole message.
  Bytes foreign = withTransport(kRemote, kRemote, 17, 8, 6);
  // The ICMP checksum can stay 0 because translation adjusts checksums without verifying them.
  Bytes icmp2{11, 0, 0, 0, 0, 0, 0, 0};
  icmp2.insert(icmp2.end(), foreign.begin(), foreign.end());
  Bytes p2 = Datagram(kLeasedGateway, kLeased, 1, icmp2);
  EXPECT_FALSE(TranslateIPv4(p2, kWire, kLocal, false));
}

TEST(TranslateIPv4, EchoChangesHeaderOnly) {
  Bytes echo{8, 0, 0, 0, 0, 1, 0, 1};
  put16(echo, 2, internetChecksum(echo));
  Bytes p = Datagram(kHost, kGateway, 1, echo);
  ASSERT_TRUE(TranslateIPv4(p, kLocal, kWire, true));
  // An ICMP checksum covers no outer address, so the echo must come through byte for byte.
  EXPECT_EQ(Bytes(p.begin() + 20, p.end()), echo);
  EXPECT_TRUE(headerVerifies(p));
}

TEST(TranslateIPv4, FragmentsAdjustOnlyTheChecksumTheyHold) {
  // Offset 8: the TCP checksum sits at bytes 8-9 of this fragment.
  Bytes second = Datagram(kHost, kRemote, 6, Bytes(16, 0x11));
  put16(second, 6, 1);
  // Datagram summed the header with offset 0, so the field is cleared and summed again for the new
  // offset.
  put16(second, 10, 0);
  put16(second, 10, internetChecksum({second.data(), 20}));
  Bytes before = second;
  ASSERT_TRUE(TranslateIPv4(second, kLocal, kWire, true));
  // Offset 8 puts the checksum at 20 + 16 - 8 = 28.
  EXPECT_NE(get16(second, 28), get16(before, 28));
  EXPECT_TRUE(std::equal(second.begin() + 30, second.end(), before.begin() + 30));
  EXPECT_TRUE(headerVerifies(second));

  Bytes third = Datagram(kHost, kRemote, 6, Bytes(16, 0x11));
  // Three units of 8 bytes start at 24, past the TCP checksum at 16-17, so no payload byte may
  // change.
  put16(third, 6, 3);
  put16(third, 10, 0);
  put16(third, 10, internetChecksum({third.data(), 20}));
  before = third;
  ASSERT_TRUE(TranslateIPv4(third, kLocal, kWire, true));
  EXPECT_TRUE(std::equal(third.begin() + 20, third.end(), before.begin() + 20));
}

}  // namespace
}  // namespace nv::packet
