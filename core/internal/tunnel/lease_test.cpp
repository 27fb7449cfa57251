/*
 * Checks the lease headers, the version rule, the status mapping and the frame decoder. The lease
 * tests take their headers from leaseHeaders or spell them out; the decoder test encodes two
 * packets with appendFrame, feeds the same bytes in different chunk sizes and expects the same
 * packets back, then turns to frames that must be refused.
 */
#include "core/internal/tunnel/lease.hpp"

#include <gtest/gtest.h>

#include "core/internal/tunnel/framing.hpp"
#include "core/internal/packet/packet.hpp"

namespace nv::tunnel {
namespace {

// The names are lower case while the constants are mixed case, so using this helper also exercises
// the case-insensitive lookup.
Headers leaseHeaders(std::string addr = "100.64.7.9", std::string gw = "100.64.0.1") {
  return {{"x-neravel-version", "2"}, {"x-neravel-address", addr}, {"x-neravel-gateway", gw}};
}

TEST(ReadAddressLease, AcceptsOnePairOfDistinctIPv4) {
  auto r = ReadAddressLease(leaseHeaders());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.Address, IPAddr::v4(100, 64, 7, 9));
  EXPECT_EQ(r.value.Gateway, IPAddr::v4(100, 64, 0, 1));
  EXPECT_FALSE(ReadAddressLease({{"X-Neravel-Version", "2"}, {"X-NERAVEL-ADDRESS", "10.0.0.5"},
                                 {"x-neravel-gateway", "10.0.0.1"}})
                   .err);
}

TEST(ReadAddressLease, RefusesMalformedHeaders) {
  // Each entry breaks one rule: equal addresses, an address that is not plain global unicast IPv4,
  // text refused as an address, or a version that is not exactly one "2". "02" fails because the
  // version is compared as text, not as a number.
  std::vector<Headers> bad = {
      leaseHeaders("100.64.0.1", "100.64.0.1"),
      leaseHeaders("::ffff:100.64.7.9"),
      leaseHeaders("169.254.1.1"),
      leaseHeaders("127.0.0.1"),
      leaseHeaders("224.0.0.1"),
      leaseHeaders("0.0.0.0"),
      leaseHeaders("255.255.255.255"),
      leaseHeaders("100.64.007.9"),
      leaseHeaders(" 100.64.7.9"),
      leaseHeaders("garbage"),
      leaseHeaders("2001:db8::1"),
      {{"x-neravel-version", "02"}, {"x-neravel-address", "100.64.7.9"}, {"x-neravel-gateway", "100.64.0.1"}},
      {{"x-neravel-address", "100.64.7.9"}, {"x-neravel-gateway", "100.64.0.1"}},
      {{"x-neravel-version", "2"}, {"x-neravel-version", "2"}, {"x-neravel-address", "100.64.7.9"},
       {"x-neravel-gateway", "100.64.0.1"}},
  };
  // Repeating the same valid address is refused too: leaseAddress wants one value, not one
  // distinct value.
  auto twice = leaseHeaders();
  twice.emplace_back("x-neravel-address", "100.64.7.9");
  bad.push_back(twice);
  for (const auto& h : bad) {
    auto r = ReadAddressLease(h);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(is(r.err, ErrPolicy));
    // One text covers every cause: the caller learns that the lease was refused, not which header
    // did it.
    EXPECT_EQ(errorText(r.err), "session policy rejected: invalid v2 address lease");
  }
}

TEST(VersionMatches, WithoutLeaseTheHeaderMustBeAbsent) {
  EXPECT_TRUE(VersionMatches({}, false));
  EXPECT_FALSE(VersionMatches({{"x-neravel-version", "2"}}, false));
  EXPECT_TRUE(VersionMatches({{"x-neravel-version", "2"}}, true));
  EXPECT_FALSE(VersionMatches({}, true));
}

TEST(ResponseError, MapsStatuses) {
  // Admission refusals match ErrPolicy as well as ErrAdmission, so code that handles both has to
  // ask for ErrAdmission first to tell them apart. 600 shows that the temporary range has no upper
  // end.
  struct Case {
    int status;
    bool policy, admission;
    std::string text;
  } cases[] = {
      {404, true, true, "session policy rejected: admission denied (HTTP 404)"},
      {401, true, true, "session policy rejected: admission denied (HTTP 401)"},
      {403, true, true, "session policy rejected: admission denied (HTTP 403)"},
      {409, false, false, "exit temporarily unavailable (HTTP 409)"},
      {429, false, false, "exit temporarily unavailable (HTTP 429)"},
      {503, false, false, "exit temporarily unavailable (HTTP 503)"},
      {600, false, false, "exit temporarily unavailable (HTTP 600)"},
      {200, true, false, "session policy rejected: incompatible tunnel response (HTTP 200)"},
      {302, true, false, "session policy rejected: incompatible tunnel response (HTTP 302)"},
  };
  for (const auto& c : cases) {
    Error e = ResponseError(c.status);
    EXPECT_EQ(errorText(e), c.text);
    EXPECT_EQ(is(e, ErrPolicy), c.policy) << c.status;
    EXPECT_EQ(is(e, ErrAdmission), c.admission) << c.status;
    EXPECT_EQ(httpStatus(e), c.status);
  }
}

TEST(FrameDecoder, SplitsAndRefuses) {
  Packet a = packet::Datagram(IPAddr::v4(10, 0, 0, 2), IPAddr::v4(8, 8, 8, 8), 17, Packet(12, 1));
  Packet b = packet::Datagram(IPAddr::v4(10, 0, 0, 2), IPAddr::v4(1, 1, 1, 1), 6, Packet(40, 2));
  std::vector<uint8_t> wire;
  appendFrame(wire, a);
  appendFrame(wire, b);
  FrameDecoder d;
  std::vector<Packet> got;
  for (uint8_t byte : wire) {  // one byte at a time: every split point
    d.feed({&byte, 1});
    Packet p;
    while (d.next(p) == FrameDecoder::Status::packet) got.push_back(p);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_TRUE(d.atBoundary());
  // Whole frames in one chunk, and frames that straddle chunks of three sizes.
  for (size_t chunk : {wire.size(), size_t(7), wire.size() - 1}) {
    // A chunk of wire.size() - 1 leaves just the last byte of the second frame for the next feed,
    // while the first frame is still cut out without passing through partial_.
    FrameDecoder whole;
    std::vector<Packet> again;
    for (size_t at = 0; at < wire.size(); at += chunk) {
      whole.feed({wire.data() + at, std::min(chunk, wire.size() - at)});
      Packet p;
      while (whole.next(p) == FrameDecoder::Status::packet) again.push_back(p);
    }
    EXPECT_EQ(again, got) << chunk;
    EXPECT_TRUE(whole.atBoundary());
  }

  // All three lengths are below kMinPacket, and the two length bytes alone are enough to fail. The
  // valid frames fed afterwards must not revive the decoder.
  for (uint16_t len : {0, 1, 19}) {
    FrameDecoder bad;
    uint8_t hdr[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    bad.feed(hdr);
    Packet p;
    EXPECT_EQ(bad.next(p), FrameDecoder::Status::invalid);
    bad.feed(wire);
    EXPECT_EQ(bad.next(p), FrameDecoder::Status::invalid);  // sticky
  }
  FrameDecoder garbage;
  // The length 20 passes the minimum, so it is packet::Valid that has to refuse the 20 bytes of
  // 0x77.
  std::vector<uint8_t> g = {0, 20};
  g.resize(22, 0x77);
  garbage.feed(g);
  Packet p;
  EXPECT_EQ(garbage.next(p), FrameDecoder::Status::invalid);
  // The packets before a refused frame are still handed out, then the refusal.
  FrameDecoder after;
  std::vector<uint8_t> mixed;
  appendFrame(mixed, a);
  mixed.insert(mixed.end(), g.begin(), g.end());
  appendFrame(mixed, b);
  after.feed(mixed);
  ASSERT_EQ(after.next(p), FrameDecoder::Status::packet);
  EXPECT_EQ(p, a);
  EXPECT_EQ(after.next(p), FrameDecoder::Status::invalid);
}

}  // namespace
}  // namespace nv::tunnel
