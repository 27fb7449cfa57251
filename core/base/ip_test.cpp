/*
 * Pins down which address, endpoint and prefix texts are accepted and what text comes back.
 * Accepted addresses are printed, parsed again and handed to inet_pton, so the output is checked
 * against an independent reader as well as our own. The remaining cases sit on range boundaries
 * and on the difference between an IPv4 address and its mapped IPv6 form.
 */
#include "core/base/ip.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(IPAddr, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.0.2.53", "192.0.2.53"},
      {"0.0.0.0", "0.0.0.0"},
      {"fd4e:6572:6176:0:0:0:0:53", "fd4e:6572:6176::53"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"::1.2.3.4", "::102:304"},  // glibc would write ::1.2.3.4
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"0:0:0:0:0:0:0:0", "::"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->str(), c.out) << c.in;
    // Our text parses back to the same address, and the kernel reads it the same way.
    EXPECT_EQ(IPAddr::parse(a->str()), a);
    unsigned char buf[16];
    // inet_pton returns 1 only when the text is valid for the given family.
    EXPECT_EQ(inet_pton(a->is4() ? AF_INET : AF_INET6, a->str().c_str(), buf), 1) << c.in;
  }
}

TEST(IPAddr, RejectsLooseForms) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4",
                          "::1::", ":::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "12345::", "1:2:3:4:5:6:7",
                          "fe80::1%eth0", "::ffff:1.2.3", "1:", ":1", "1.2.3.4::", "g::1", "::1.2.3.4:5"}) {
    EXPECT_FALSE(IPAddr::parse(bad)) << bad;
  }
}

TEST(IPAddr, Classes) {
  // Dereferences without a check, so every literal passed in must parse.
  auto p = [](const char* s) { return *IPAddr::parse(s); };
  EXPECT_TRUE(p("10.1.2.3").isGlobalUnicast());
  EXPECT_TRUE(p("10.1.2.3").isPrivate());
  EXPECT_TRUE(p("fd00::1").isGlobalUnicast());
  EXPECT_TRUE(p("fd00::1").isPrivate());
  EXPECT_TRUE(p("8.8.8.8").isGlobalUnicast());
  for (const char* s : {"0.0.0.0", "::", "255.255.255.255", "127.0.0.1", "::1", "224.0.0.1", "ff02::1",
                        "169.254.1.1", "fe80::1", "::ffff:127.0.0.1", "::ffff:255.255.255.255"}) {
    EXPECT_FALSE(p(s).isGlobalUnicast()) << s;
  }
  EXPECT_TRUE(p("::ffff:8.8.8.8").isGlobalUnicast());
  EXPECT_TRUE(p("::ffff:8.8.8.8").is4in6());
  EXPECT_EQ(p("::ffff:8.8.8.8").unmap(), p("8.8.8.8"));
  // Equality includes the family, so the two forms differ until unmap() is called.
  EXPECT_NE(p("::ffff:8.8.8.8"), p("8.8.8.8"));
  EXPECT_TRUE(p("172.31.0.1").isPrivate());
  EXPECT_FALSE(p("172.32.0.1").isPrivate());
}

TEST(AddrPort, ParseAndText) {
  auto a = AddrPort::parse("[2001:db8::1]:443");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port(), 443);
  EXPECT_EQ(a->str(), "[2001:db8::1]:443");
  EXPECT_EQ(AddrPort::parse("192.0.2.1:0")->str(), "192.0.2.1:0");
  EXPECT_EQ(AddrPort::parse("[::ffff:1.2.3.4]:80")->str(), "[::ffff:1.2.3.4]:80");
  // Brackets are tied to the family: IPv4 inside them and IPv6 outside them both fail.
  for (const char* bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:+1", "[192.0.2.1]:80",
                          "2001:db8::1:443", "[2001:db8::1]", "[::1]:1x", "host:443"}) {
    EXPECT_FALSE(AddrPort::parse(bad)) << bad;
  }
}

TEST(Prefix, ParseContainsMask) {
  auto p = Prefix::parse("198.18.0.0/15");
  ASSERT_TRUE(p);
  // A /15 leaves the lowest bit of the second byte free, so 198.18 and 198.19 are inside and
  // 198.20 is the first address block past the end.
  EXPECT_TRUE(p->contains(*IPAddr::parse("198.19.255.255")));
  EXPECT_FALSE(p->contains(*IPAddr::parse("198.20.0.0")));
  EXPECT_FALSE(p->contains(*IPAddr::parse("::ffff:198.18.0.1")));
  auto q = Prefix::parse("fd4e:6572:6176:1::/96");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->contains(*IPAddr::parse("fd4e:6572:6176:1::c612:1")));
  EXPECT_EQ(q->str(), "fd4e:6572:6176:1::/96");
  EXPECT_FALSE(Prefix::parse("198.18.0.1/15")) << "host bits set";
  EXPECT_FALSE(Prefix::parse("10.0.0.0/33"));
  // A leading zero in the length is refused even though the value 8 would fit.
  EXPECT_FALSE(Prefix::parse("10.0.0.0/08"));
  EXPECT_TRUE(Prefix::parse("0.0.0.0/0"));
  // The constructor keeps host bits as given; only masked() clears them.
  EXPECT_EQ(Prefix(*IPAddr::parse("10.1.2.3"), 8).masked().str(), "10.0.0.0/8");
}

}  // namespace
}  // namespace nv
