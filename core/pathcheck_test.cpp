/*
 * Checks the parts of the path check that need no network: which gateway follows from an address
 * list, and which packets count as a probe's reply. The io_context only supplies an executor for
 * the probe's channels and is never run.
 */
#include "core/pathcheck.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/checksum.hpp"
#include "core/internal/packet/packet.hpp"

namespace nv::core {
namespace {
namespace asio = boost::asio;

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

TEST(PathCheck, GatewayRules) {
  struct Case {
    const char* addr;
    const char* gw;  // "" for none
  } cases[] = {{"10.1.2.3", "10.1.2.1"}, {"10.1.2.1", ""}, {"10.1.2.0", ""},   {"10.1.2.255", ""},
               {"100.64.0.2", ""},       {"fd00::5", "fd00::1"}, {"11.22.33.44", ""}, {"192.168.7.9", "192.168.7.1"}};
  for (auto& c : cases) {
    auto g = LocalGateway(ip(c.addr));
    EXPECT_EQ(g ? g->str() : "", c.gw) << c.addr;
  }
  // The IPv6 address comes first in the list, yet the IPv4 one must win.
  auto m = managedGateway({ip("fd00::5"), ip("10.1.2.3")});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, ip("10.1.2.3"));
  EXPECT_EQ(m->second, ip("10.1.2.1"));
  // The only candidate gateway is itself assigned, so there is nothing to probe.
  EXPECT_FALSE(managedGateway({ip("10.1.2.3"), ip("10.1.2.1")}));
  EXPECT_EQ(managedGateway({ip("fd00::5")})->second, ip("fd00::1"));
}

TEST(PathCheck, ProbeRepliesMatchExactly) {
  asio::io_context io;
  auto p = newGatewayProbe(io.get_executor(), ip("10.1.2.3"), ip("10.1.2.1"));
  ASSERT_TRUE(p);
  EXPECT_EQ(internetChecksum(std::span(p->request).first(20)), 0) << "IPv4 header checksum verifies";
  Packet reply = packet::Datagram(ip("10.1.2.1"), ip("10.1.2.3"), 1, p->reply);
  EXPECT_TRUE(p->isReply(reply));
  Packet wrongSum = reply;
  // Byte 23 is the low byte of the ICMP checksum: 20 bytes of IPv4 header, then offset 3.
  wrongSum[23] ^= 1;
  EXPECT_FALSE(p->isReply(wrongSum));
  Packet fragment = reply;
  fragment[6] = 0x20;  // more fragments
  EXPECT_FALSE(p->isReply(fragment));
  EXPECT_FALSE(p->isReply(packet::Datagram(ip("10.1.2.9"), ip("10.1.2.3"), 1, p->reply)));

  auto p6 = newGatewayProbe(io.get_executor(), ip("fd00::5"), ip("fd00::1"));
  ASSERT_TRUE(p6);
  // 40 bytes of IPv6 header, then 8 of ICMPv6 header and 16 of random payload.
  EXPECT_EQ(p6->request.size(), 40u + 24u);
  EXPECT_EQ(p6->request[40], 128);
  EXPECT_EQ(p6->reply[0], 129);
  EXPECT_TRUE(p6->isReply(packet::Datagram(ip("fd00::1"), ip("fd00::5"), 58, p6->reply)));
}

}  // namespace
}  // namespace nv::core
