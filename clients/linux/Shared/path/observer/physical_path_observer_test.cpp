// The observer on real rtnetlink, in a network namespace of the test's own (needs root): two
// veth links with default routes, changed with ip(8) while the Qt loop delivers the reports.
#include "clients/linux/Shared/path/observer/physical_path_observer.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include "tests/support/netns.hpp"

extern "C" unsigned int if_nametoindex(const char*);

namespace nv::path {
namespace {
using namespace std::chrono_literals;
using A = PhysicalPathAction;

using nv::testing::netns::shell;

class ObserverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(nv::testing::netns::enterPrivate());
    ASSERT_TRUE(shell("set -e; ip link add nvp0 type veth peer name nvq0; ip link add nvp1 type veth peer name nvq1"
                      "; ip link set nvq0 up; ip link set nvq1 up"
                      "; ip addr add 10.0.0.2/24 dev nvp0; ip addr add 10.1.0.2/24 dev nvp1"
                      "; ip link set nvp0 up; ip link set nvp1 up"
                      "; ip route add default via 10.0.0.1 dev nvp0 metric 100"
                      "; ip route add default via 10.1.0.1 dev nvp1 metric 200"));
    p0_ = if_nametoindex("nvp0");
    p1_ = if_nametoindex("nvp1");
    ASSERT_NE(p0_, 0u);
    ASSERT_NE(p1_, 0u);
  }
  void TearDown() override {
    if (tun_ >= 0) ::close(tun_);
  }

  void start() {
    observer_.start([this](uint32_t index, std::optional<std::string> link, A action) {
      changes_.push_back({index, std::move(link), action});
    });
  }
  // Runs the loop until a change beyond the first `count` arrived (or 5 s passed), then a
  // little longer so that a change that should not come would show.
  std::vector<PathChange> after(size_t count) {
    run([&] { return changes_.size() > count; }, 5s);
    run([] { return false; }, 300ms);
    return std::vector<PathChange>(changes_.begin() + long(std::min(count, changes_.size())), changes_.end());
  }
  // Runs the loop for a while; true when no change came.
  bool quiet() {
    size_t before = changes_.size();
    run([] { return false; }, 500ms);
    return changes_.size() == before;
  }
  static void run(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool late = false;
    QTimer t;
    t.setSingleShot(true);
    QObject::connect(&t, &QTimer::timeout, &t, [&] { late = true; });
    t.start(limit);
    while (!done() && !late) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  // A TUN device whose descriptor stays open, so that it has carrier.
  bool openTun(const char* name) {
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return tun_ >= 0 && ::ioctl(tun_, TUNSETIFF, &ifr) == 0;
  }

  uint32_t p0_ = 0, p1_ = 0;
  int tun_ = -1;
  PhysicalPathObserver observer_;
  std::vector<PathChange> changes_;
};

PathChange to(uint32_t index, A a) {
  return PathChange{index, index ? std::optional<std::string>("ethernet") : std::nullopt, a};
}

TEST_F(ObserverNetns, FollowsRoutesCarrierGatewaysAndAddresses) {
  start();
  EXPECT_TRUE(changes_.empty());  // never from inside start()
  EXPECT_EQ(after(0), std::vector<PathChange>{to(p0_, A::switchPath)});

  // nvp0's route now ranks behind nvp1's.
  ASSERT_TRUE(shell("ip route del default via 10.0.0.1 dev nvp0 metric 100"
                    "; ip route add default via 10.0.0.1 dev nvp0 metric 300"));
  EXPECT_EQ(after(1), std::vector<PathChange>{to(p1_, A::switchPath)});

  // Carrier lost on both, the unchosen first: one report of no interface.
  ASSERT_TRUE(shell("ip link set nvq0 down"));
  ASSERT_TRUE(shell("ip link set nvq1 down"));
  EXPECT_EQ(after(2), std::vector<PathChange>{to(0, A::switchPath)});

  ASSERT_TRUE(shell("ip link set nvq0 up"));
  EXPECT_EQ(after(3), std::vector<PathChange>{to(p0_, A::switchPath)});
  // Same link, another gateway: another network.
  ASSERT_TRUE(shell("ip route replace default via 10.0.0.254 dev nvp0 metric 300"));
  EXPECT_EQ(after(4), std::vector<PathChange>{to(p0_, A::switchPath)});
  // Same link and gateway, one more address: the same network, changed.
  ASSERT_TRUE(shell("ip addr add 10.0.0.9/24 dev nvp0"));
  EXPECT_EQ(after(5), std::vector<PathChange>{to(p0_, A::check)});

  // A TUN device with carrier, an address and the best default route is never chosen.
  ASSERT_TRUE(openTun("nvtun0"));
  ASSERT_TRUE(shell("set -e; ip addr add 10.9.0.2/24 dev nvtun0; ip link set nvtun0 up"
                    "; ip route add default dev nvtun0 metric 10"));
  ASSERT_TRUE(shell("ip link show nvtun0 | grep -q LOWER_UP"));
  EXPECT_TRUE(quiet());

  // Nothing after cancel().
  observer_.cancel();
  ASSERT_TRUE(shell("ip link set nvq0 down"));
  EXPECT_TRUE(quiet());
  EXPECT_EQ(changes_.size(), 6u);
}

}  // namespace
}  // namespace nv::path

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
