// Test aid: two network namespaces joined by a veth pair ("va" 10.231.0.1/24 and fd31::1 in
// the first, "vb" 10.231.0.2 and fd31::2 in the second), made by the test itself. The test's
// thread enters the first; unprivileged ICMP sockets are allowed there.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/internal/netdev/netdev.hpp"

namespace nv::testing {

class NetnsPair : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    tag_ = "nvprof" + std::to_string(::getpid());
    a_ = tag_ + "a";
    b_ = tag_ + "b";
    std::string script =
        "ip netns del " + a_ + " 2>/dev/null; ip netns del " + b_ + " 2>/dev/null; "
        "set -e; ip netns add " + a_ + "; ip netns add " + b_ +
        "; ip link add va netns " + a_ + " type veth peer name vb netns " + b_ +
        "; ip -n " + a_ + " link set lo up; ip -n " + b_ + " link set lo up"
        "; ip -n " + a_ + " addr add 10.231.0.1/24 dev va; ip -n " + b_ + " addr add 10.231.0.2/24 dev vb"
        "; ip -n " + a_ + " addr add fd31::1/64 dev va nodad; ip -n " + b_ + " addr add fd31::2/64 dev vb nodad"
        "; ip -n " + a_ + " link set va up; ip -n " + b_ + " link set vb up"
        "; ip netns exec " + a_ + " sysctl -q -w net.ipv4.ping_group_range='0 2147483647'";
    if (std::system(script.c_str()) != 0) {
      made_ = true;
      FAIL() << "could not build the namespaces (iproute2 needed)";
    }
    made_ = true;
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
    if (made_) std::system(("ip netns del " + a_ + " 2>/dev/null; ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  SocketControl bindTo(uint32_t index) {
    return [index](std::string_view network, std::string_view, int fd) {
      EXPECT_EQ(network, "icmp");
      return netdev::bindToInterface(fd, index);
    };
  }

  std::string tag_, a_, b_;
  bool made_ = false;
  int original_ = -1;
  uint32_t index_ = 0;
};

}  // namespace nv::testing
