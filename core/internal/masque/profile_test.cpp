/*
 * Checks the profile, the capsule rules and the packet filter on hand-built bytes, with no
 * network. assign encodes capsule payloads through appendAddress, and v4 gets its checksum from
 * forward, so the input builders share code with what is tested. The capsule cases sit in a table
 * whose row name is printed on failure.
 */
#include "core/internal/masque/profile.hpp"

#include <gtest/gtest.h>

namespace nv::masque {
namespace {

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

std::vector<uint8_t> assign(std::vector<AssignedAddress> entries) {
  std::vector<uint8_t> b;
  for (auto& e : entries) appendAddress(b, e);
  return b;
}

// A 20-byte IPv4 header (no payload) with a valid checksum.
std::vector<uint8_t> v4(const char* src, const char* dst, uint8_t ttl = 64) {
  std::vector<uint8_t> p(20);
  // Version 4 with a header of five 32-bit words, 5 * 4 = 20 bytes, which agrees with the total
  // length in p[3].
  p[0] = 0x45;
  p[3] = 20;
  p[8] = ttl;
  p[9] = 17;
  auto s = ip(src).bytes4(), d = ip(dst).bytes4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // forward lowers the TTL by one, so it is raised first: 64 goes in as 65 and comes out as 64. A
  // requested TTL of 1 goes in as 2, which forward still accepts, so the checksum gets written.
  p[8]++;
  forward(p);  // fills in the checksum, ttl back to the given value
  return p;
}

TEST(Profile, AddressListsAndRoutes) {
  EXPECT_TRUE(validAddresses({ip("10.0.0.2"), ip("fd00::2")}));
  for (auto bad : std::vector<std::vector<IPAddr>>{
           {}, {ip("10.0.0.2"), ip("10.0.0.2")}, {ip("127.0.0.1")}, {ip("::ffff:10.0.0.2")},
           {ip("169.254.1.1")}, {ip("224.0.0.1")}, {ip("0.0.0.0")}, std::vector<IPAddr>(65, ip("10.0.0.2"))})
    EXPECT_FALSE(validAddresses(bad));
  std::vector<IPAddr> many;
  for (int i = 1; i <= 64; ++i) many.push_back(IPAddr::v4(10, 0, 1, static_cast<uint8_t>(i)));
  EXPECT_TRUE(validAddresses(many));

  // An IPv4 range takes a version byte, two 4-byte addresses and a protocol byte, 10 in all. For
  // IPv6 it is 1 + 16 + 16 + 1 = 34, and both together give 44.
  EXPECT_EQ(newProfile({ip("10.0.0.2")}).routes.size(), 10u);
  EXPECT_EQ(newProfile({ip("fd00::2")}).routes.size(), 34u);
  auto both = newProfile({ip("fd00::2"), ip("10.0.0.2")});
  ASSERT_EQ(both.routes.size(), 44u);
  EXPECT_EQ(both.routes[0], 4);  // the IPv4 range first, whatever the order of the addresses
  EXPECT_EQ(both.routes[10], 6);
}

TEST(Profile, CapsuleRules) {
  auto p = newProfile({ip("10.0.0.2"), ip("fd00::2")});
  auto a = ip("10.0.0.2"), b = ip("fd00::2");
  struct Case {
    const char* name;
    Capsule c;
    bool ok;
  };
  // The same two ranges as p.routes but IPv6 first. The set of routes is equal, yet the bytes
  // differ, so validate must refuse it.
  std::vector<uint8_t> swapped;
  appendRange(swapped, {IPAddr::v6({}), IPAddr::v6({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 0});
  appendRange(swapped, {IPAddr::v4(0, 0, 0, 0), IPAddr::v4(255, 255, 255, 255), 0});
  const Case cases[] = {
      {"both, in order", {kAddressAssign, assign({{0, a, 32}, {0, b, 128}})}, true},
      {"other order", {kAddressAssign, assign({{0, b, 128}, {0, a, 32}})}, true},
      {"repeat", {kAddressAssign, assign({{0, a, 32}, {0, a, 32}, {0, b, 128}})}, false},
      {"one left out", {kAddressAssign, assign({{0, a, 32}})}, false},
      {"one added", {kAddressAssign, assign({{0, a, 32}, {0, b, 128}, {0, ip("10.0.0.3"), 32}})}, false},
      {"request id 1", {kAddressAssign, assign({{1, a, 32}, {0, b, 128}})}, false},
      {"a /24", {kAddressAssign, assign({{0, ip("10.0.0.0"), 24}, {0, b, 128}})}, false},
      {"empty", {kAddressAssign, {}}, false},
      {"trailing byte", {kAddressAssign, [&] { auto x = assign({{0, a, 32}, {0, b, 128}}); x.push_back(0); return x; }()}, false},
      {"routes exact", {kRouteAdvertisement, p.routes}, true},
      {"routes swapped", {kRouteAdvertisement, swapped}, false},
      {"routes split", {kRouteAdvertisement, std::vector<uint8_t>(p.routes.begin(), p.routes.begin() + 10)}, false},
      {"address request", {kAddressRequest, {}}, false},
      {"other type", {0x4242, {}}, true},
  };
  for (const auto& c : cases) {
    Error err = validate(p, c.c);
    EXPECT_EQ(err == nullptr, c.ok) << c.name;
    if (err) {
      EXPECT_TRUE(is(err, ErrPolicy)) << c.name;
    }
  }
}

TEST(Profile, PacketFilterAndForward) {
  auto p = newProfile({ip("10.0.0.2")});
  EXPECT_TRUE(allowed(p, v4("10.0.0.2", "192.0.2.1"), true));
  EXPECT_FALSE(allowed(p, v4("10.0.0.3", "192.0.2.1"), true));   // not our source
  EXPECT_TRUE(allowed(p, v4("192.0.2.1", "10.0.0.2"), false));
  EXPECT_FALSE(allowed(p, v4("192.0.2.1", "10.0.0.9"), false));  // not to us
  EXPECT_FALSE(allowed(p, v4("10.0.0.2", "127.0.0.1"), true));   // loopback peer
  EXPECT_FALSE(allowed(p, v4("10.0.0.2", "224.0.0.5"), true));   // multicast peer
  auto shortTotal = v4("10.0.0.2", "192.0.2.1");
  // The header now claims 21 bytes while the packet has 20, so it fails on its shape although both
  // addresses are acceptable.
  shortTotal[3] = 21;
  EXPECT_FALSE(allowed(p, shortTotal, true));

  auto pkt = v4("10.0.0.2", "192.0.2.1", 64);
  EXPECT_TRUE(ipv4ChecksumOK(pkt));
  EXPECT_TRUE(forward(pkt));
  EXPECT_EQ(pkt[8], 63);
  EXPECT_TRUE(ipv4ChecksumOK(pkt));
  auto last = v4("10.0.0.2", "192.0.2.1", 1);
  EXPECT_FALSE(forward(last));
  // forward reads only the version and the hop limit of an IPv6 packet, so a header that is
  // otherwise zero will do here, though its zero source address would not pass allowed.
  std::vector<uint8_t> six(40);
  six[0] = 0x60;
  six[7] = 1;
  EXPECT_FALSE(forward(six));
  six[7] = 2;
  EXPECT_TRUE(forward(six));
  EXPECT_EQ(six[7], 1);
}

}  // namespace
}  // namespace nv::masque
