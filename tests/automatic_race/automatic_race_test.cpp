// Automatic selection through the real engine, as the application runs it: the path observer
// on rtnetlink finds the veth of the test's own network namespace, and the engine's race probes
// test exit servers in a second namespace behind that veth (needs root).
//
//   this process's namespace: nvphys 10.99.0.1/24, default route via 10.99.0.2
//   "servers" namespace:      nvup 10.99.0.2/24 and the public exit address 203.0.113.7
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/selection/automatic_selection.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "core/cmd/neravel/neravel.h"
#include "tests/exitserver/exit_server.hpp"
#include "tests/selection/loopback.hpp"
#include "tests/support/netns.hpp"

extern "C" unsigned int if_nametoindex(const char*);

namespace nv::app {
namespace {
using namespace std::chrono_literals;
using tasks::testing::finish;
using tasks::testing::runUntil;
using H2 = nv::testing::h2::ExitServer;
namespace netns = nv::testing::netns;

constexpr const char* kExit = "203.0.113.7";

using nv::testing::netns::InNamespace;

UUID uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "7a3e1c55-2b8d-4f60-9a1e-%012d", n);
  return *UUID::parse(buf);
}

std::string quoted(const std::string& s) { return Json(s).dump(); }

AutomaticCandidate candidate(int n, uint16_t port, const std::string& trustPEM) {
  std::string dial = std::string(kExit) + ":" + std::to_string(port);
  std::string text = R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.test","transport":"h2",)"
                     R"("token":"token-)" + std::to_string(n) + R"(","addresses":["10.8.0.2"],"dial_address":")" +
                     dial + R"("},"trust_pem":)" + quoted(trustPEM) + R"(,"dial_address":")" + dial +
                     R"(","dns":["1.1.1.1"]})";
  PaidServer node{uuid(n), "Server " + std::to_string(n), kNeravelConnect, std::nullopt, std::nullopt};
  return AutomaticCandidate(node, SavedProfile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

// One pair of namespaces per process: the engine pool's threads stay in the namespace they were
// started in.
class EngineRace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    if (!netns::enterPrivate() || !servers_.create()) return;
    const std::string n = servers_[0];
    if (!netns::shell("set -e; " + netns::vethPair("", "nvphys", n, "nvup") + "; " +
                      netns::linkUp(n, "nvup", {"10.99.0.2/24", std::string(kExit) + "/32"}) + "; " +
                      netns::linkUp("", "nvphys", {"10.99.0.1/24"}) + "; ip route add default via 10.99.0.2 dev nvphys"))
      return;
    phys_ = if_nametoindex("nvphys");
  }
  static void TearDownTestSuite() { servers_.remove(); }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_NE(phys_, 0u) << "the namespaces did not come up";
  }

  static inline netns::Namespaces servers_{"nvar", {""}};
  static inline uint32_t phys_ = 0;
};

TEST_F(EngineRace, WinnerAndReservesInFinishingOrder) {
  std::unique_ptr<H2> ok, h1, wrongCA;
  std::unique_ptr<nv::testing::DelayProxy> d50, d150, d300, d1200;
  uint16_t refused = 0;
  {
    InNamespace in(servers_[0]);
    ASSERT_TRUE(in.ok());
    nv::testing::h2::ExitServerOptions o;
    o.host = kExit;
    ok = std::make_unique<H2>(o);
    wrongCA = std::make_unique<H2>(o);
    o.http2 = false;
    h1 = std::make_unique<H2>(o);
    d50 = std::make_unique<nv::testing::DelayProxy>(ok->address(), 50ms, kExit);
    d150 = std::make_unique<nv::testing::DelayProxy>(ok->address(), 150ms, kExit);
    d300 = std::make_unique<nv::testing::DelayProxy>(ok->address(), 300ms, kExit);
    d1200 = std::make_unique<nv::testing::DelayProxy>(ok->address(), 1200ms, kExit);
    nv::testing::SilentServer gone(kExit);
    refused = gone.port();
  }
  auto s = AutomaticSelection::make();  // the real observer, in this namespace
  std::vector<AutomaticCandidate> list = {
      candidate(1, d300->port(), ok->caPEM()),  candidate(2, refused, ok->caPEM()),
      candidate(3, h1->port(), h1->caPEM()),     candidate(4, d150->port(), ok->caPEM()),
      candidate(5, wrongCA->port(), H2::unrelatedCA()), candidate(6, d1200->port(), ok->caPEM()),
      candidate(7, d50->port(), ok->caPEM()),
  };
  auto t0 = std::chrono::steady_clock::now();
  auto w = tasks::spawn(s->winner(list, nullptr));
  EXPECT_EQ(finish(w).node.id, uuid(7));
  EXPECT_EQ(s->checkPath(), phys_);  // the race ran over the veth
  // The window closes at one second; the 1200 ms server would pass after it.
  tasks::testing::runUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     t0 + 1600ms - std::chrono::steady_clock::now()));
  EXPECT_FALSE(s->collecting());
  std::vector<UUID> reserves;
  while (auto r = s->nextReserve()) reserves.push_back(r->node.id);
  EXPECT_EQ(reserves, (std::vector<UUID>{uuid(4), uuid(1)}));
  EXPECT_EQ(s->active(), 0u);
  s->cancel();
}

TEST_F(EngineRace, CancellingEndsABlockedRaceAtOnce) {
  std::unique_ptr<nv::testing::SilentServer> silent;
  {
    InNamespace in(servers_[0]);
    ASSERT_TRUE(in.ok());
    silent = std::make_unique<nv::testing::SilentServer>(kExit);
  }
  // The real engine, watched: which handles were made and ended, and how many calls block.
  std::mutex mu;
  std::vector<uint64_t> begun, ended;
  std::atomic<int> blocked{0};
  AutomaticSelection::Network n;
  n.engine.begin = [&](uint32_t index, int32_t ms, const char* text) {
    uint64_t h = NVBeginSelection(index, ms, text);
    std::lock_guard lk(mu);
    begun.push_back(h);
    return h;
  };
  n.engine.next = [&](uint64_t h) {
    ++blocked;
    char* id = NVNextSelection(h);
    --blocked;
    return id;
  };
  n.engine.end = [&](uint64_t h) {
    {
      std::lock_guard lk(mu);
      ended.push_back(h);
    }
    NVEndSelection(h);
  };
  AutomaticSelection::Options o;
  o.probe = AutomaticSelection::probeNetwork(std::move(n));
  auto s = AutomaticSelection::make(std::move(o));
  auto w = tasks::spawn(s->winner({candidate(1, silent->port(), H2::unrelatedCA())}, nullptr));
  ASSERT_TRUE(runUntil([&] { return silent->accepted() >= 1 && blocked.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  s->cancel();
  ASSERT_TRUE(runUntil([&] { return s->active() == 0; }, 2s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 400ms);  // the window alone would have lasted up to a second
  EXPECT_THROW(finish(w), AccountIssue);
  std::lock_guard lk(mu);
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(ended, (std::vector<uint64_t>{begun[0], begun[0]}));
  // Unregistered: a next call returns at once, long before that race's own end.
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(NVNextSelection(begun[0]), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
}

}  // namespace
}  // namespace nv::app
