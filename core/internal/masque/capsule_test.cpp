#include "core/internal/masque/capsule.hpp"

#include <gtest/gtest.h>

namespace nv::masque {
namespace {

std::vector<Capsule> drain(CapsuleParser& p, CapsuleParser::Status* last = nullptr) {
  std::vector<Capsule> out;
  Capsule c;
  CapsuleParser::Status s;
  while ((s = p.next(c)) == CapsuleParser::Status::capsule) out.push_back(c);
  if (last) *last = s;
  return out;
}

TEST(CapsuleParser, KeepsKnownTypesAndSkipsOthersAcrossPieces) {
  std::vector<uint8_t> wire;
  auto add = [&](uint64_t t, std::vector<uint8_t> p) {
    auto c = writeCapsule(t, p);
    wire.insert(wire.end(), c.begin(), c.end());
  };
  add(0x2a, std::vector<uint8_t>(300, 7));  // skipped, two-byte length
  add(kRouteAdvertisement, {1, 2, 3});
  add(kAddressAssign, {});
  CapsuleParser p;
  std::vector<Capsule> got;
  for (size_t i = 0; i < wire.size(); i += 5) {
    p.feed(std::span<const uint8_t>(wire).subspan(i, std::min<size_t>(5, wire.size() - i)));
    for (auto& c : drain(p)) got.push_back(c);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 0x2au);
  EXPECT_TRUE(got[0].payload.empty());
  EXPECT_EQ(got[1].type, kRouteAdvertisement);
  EXPECT_EQ(got[1].payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(got[2].type, kAddressAssign);
  EXPECT_TRUE(p.atBoundary());
}

TEST(CapsuleParser, LengthAboveLimitFailsForEveryType) {
  for (uint64_t type : {uint64_t{kAddressAssign}, uint64_t{0x99}}) {
    CapsuleParser p;
    p.feed(writeCapsule(type, std::vector<uint8_t>(8192)));
    CapsuleParser::Status s;
    EXPECT_EQ(drain(p, &s).size(), 1u);
    // Only the header of the next one is needed to refuse it.
    std::vector<uint8_t> big = writeCapsule(type, std::vector<uint8_t>(8193));
    p.feed(std::span<const uint8_t>(big).first(4));
    EXPECT_TRUE(drain(p, &s).empty());
    EXPECT_EQ(s, CapsuleParser::Status::tooLarge);
    p.feed(writeCapsule(kAddressAssign, {}));
    EXPECT_TRUE(drain(p, &s).empty());
    EXPECT_EQ(s, CapsuleParser::Status::tooLarge);
  }
}

TEST(AddressEntry, ParseRules) {
  std::vector<uint8_t> b;
  appendAddress(b, {0, *IPAddr::parse("192.0.2.7"), 32});
  appendAddress(b, {5, *IPAddr::parse("2001:db8::"), 64});
  std::span<const uint8_t> rest;
  auto a = parseAddress(b, &rest);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->addr, *IPAddr::parse("192.0.2.7"));
  EXPECT_EQ(a->prefixLen, 32);
  auto c = parseAddress(rest, &rest);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->requestId, 5u);
  EXPECT_EQ(c->prefixLen, 64);
  EXPECT_TRUE(rest.empty());

  const std::vector<std::vector<uint8_t>> bad = {
      {},                          // no request id
      {0},                         // nothing after the id
      {0, 5, 1, 2, 3, 4, 32},      // version 5
      {0, 4, 1, 2, 3, 4},          // no prefix byte
      {0, 4, 1, 2, 3, 4, 33},      // prefix too long
      {0, 4, 192, 0, 2, 7, 24},    // host bits set
  };
  for (const auto& e : bad) EXPECT_FALSE(parseAddress(e)) << e.size();
}

}  // namespace
}  // namespace nv::masque
