/*
 * Pins down the edges of the address tests: which targets count as public, which profile addresses
 * are refused, and how flow bytes turn into addresses. Each check is a direct call with literal
 * input, so the cases share no state.
 */
#include "core/internal/split/addresses/addresses.hpp"

#include <gtest/gtest.h>

namespace nv::split {
namespace {

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

TEST(SplitAddresses, PublicTarget) {
  for (const char* yes : {"11.22.33.44", "64:ff9b::b16:212c", "2a0b:1::1", "8.8.8.8"}) {
    EXPECT_TRUE(publicTarget(ip(yes))) << yes;
  }
  for (const char* no : {"10.1.2.3", "172.16.0.1", "192.168.1.1", "100.64.0.1", "192.0.2.53", "198.51.100.7",
                         "203.0.113.9", "240.0.0.1", "127.0.0.1", "169.254.1.1", "224.0.0.1", "255.255.255.255",
                         "0.0.0.0", "198.18.0.1", "198.19.255.255", "::ffff:11.22.33.44", "64:ff9b::a01:203",
                         "2001:db8::1", "2002::1", "2001::1", "3fff::1", "fec0::1", "fd00::1", "fe80::1", "4000::1",
                         "::"}) {
    EXPECT_FALSE(publicTarget(ip(no))) << no;
  }
  EXPECT_FALSE(publicTarget(IPAddr()));
}

TEST(SplitAddresses, ValidateAddresses) {
  std::vector<IPAddr> none, v4{ip("10.8.0.2")}, dns{ip("1.1.1.1")};
  EXPECT_EQ(ValidateAddresses(none, dns), ErrMissingAddresses);
  EXPECT_EQ(ValidateAddresses(v4, none), ErrMissingAddresses);
  EXPECT_EQ(ValidateAddresses(v4, dns), nullptr);
  // The reserved resolver comes second, so checking just the first entry would miss it.
  std::vector<IPAddr> badDNS{ip("1.1.1.1"), ip("192.0.2.53")};
  EXPECT_EQ(ValidateAddresses(v4, badDNS), ErrReservedAddress);
  for (const char* reserved : {"fd4e:6572:6176:1::5", "192.0.2.54", "fd4e:6572:6176::53", "198.18.3.4"}) {
    std::vector<IPAddr> a{ip(reserved)};
    EXPECT_EQ(ValidateAddresses(a, dns), ErrReservedAddress) << reserved;
  }
  std::vector<IPAddr> invalid{IPAddr()};
  EXPECT_EQ(ValidateAddresses(invalid, dns), ErrReservedAddress);
  std::vector<IPAddr> ok{ip("192.0.2.55")};
  EXPECT_EQ(ValidateAddresses(ok, dns), nullptr);
}

TEST(SplitAddresses, AliasAndDestination) {
  EXPECT_FALSE(isAlias(ip("::ffff:198.18.0.1")));
  // The last address of the /96, where all 32 offset bits are set.
  EXPECT_TRUE(isAlias(ip("fd4e:6572:6176:1::ffff:ffff")));
  uint8_t four[4] = {198, 18, 0, 9};
  EXPECT_EQ(destination(four, 443), std::make_pair(ip("198.18.0.9"), uint16_t(443)));
  uint8_t five[5] = {};
  EXPECT_FALSE(destination(five, 1).first.valid());
}

}  // namespace
}  // namespace nv::split
