// Test aid: two network namespaces joined by a veth pair ("va" 10.231.0.1/24 and fd31::1 in
// the first, "vb" 10.231.0.2 and fd31::2 in the second), made by the test itself. The test's
// thread enters the first; unprivileged ICMP sockets are allowed there.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/internal/netdev/netdev.hpp"
#include "tests/support/netns.hpp"

namespace nv::testing {

class NetnsPair : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    a_ = namespaces_[0];
    b_ = namespaces_[1];
    std::string script = "set -e; " + netns::vethPair(a_, "va", b_, "vb") + "; " +
                         netns::linkUp(a_, "va", {"10.231.0.1/24", "fd31::1/64"}) + "; " +
                         netns::linkUp(b_, "vb", {"10.231.0.2/24", "fd31::2/64"}) + "; ip netns exec " + a_ +
                         " sysctl -q -w net.ipv4.ping_group_range='0 2147483647'";
    if (!namespaces_.create() || !netns::shell(script, true)) FAIL() << "could not build the namespaces (iproute2 needed)";
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    index_ = if_nametoindex("va");
    ASSERT_NE(index_, 0u);
  }
  void TearDown() override {
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
    namespaces_.remove();
  }
  SocketControl bindTo(uint32_t index) {
    return [index](std::string_view network, std::string_view, int fd) {
      EXPECT_EQ(network, "icmp");
      return netdev::bindToInterface(fd, index);
    };
  }

  netns::Namespaces namespaces_{"nvprof", {"a", "b"}};
  std::string a_, b_;
  int original_ = -1;
  uint32_t index_ = 0;
};

}  // namespace nv::testing
