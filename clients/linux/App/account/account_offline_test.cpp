// The account client on a machine without a default route: two network namespaces made here,
// the client in the first, the portal in the second behind an address that only a default
// route reaches.
#include <unistd.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "clients/linux/App/account/account_api.hpp"
#include "clients/linux/App/account/connectivity.hpp"
#include "tests/portal/fake_portal.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using C = AccountIssue::Case;
namespace netns = nv::testing::netns;

TEST(Connectivity, DefaultRoutesInTheKernelListings) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Addresses are in the kernel's byte-reversed hex, so 0100000A is 10.0.0.1. A default route has
  // zero destination and mask, but its flags must also show it up (1) and not rejecting (200):
  // 0201 fails for the reject bit, 0002 for the missing up bit.
  struct Case4 {
    const char* name;
    std::string lines;
    bool want;
  } cases4[] = {
      {"default via a gateway", "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", true},
      {"only the subnet", "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
      {"unreachable default", "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"not up", "eth0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases4) EXPECT_EQ(defaultRouteIn4(head + c.lines), c.want) << c.name;

  const std::string zero(32, '0');
  // The next hop is zero in each line built here, so the rows differ in destination, prefix
  // length, flags and device alone.
  auto line = [&](const std::string& dst, const char* len, const char* flags, const char* dev) {
    return dst + " " + len + " " + zero + " 00 " + zero + " 00000400 00000001 00000000 " + flags + " " + dev + "\n";
  };
  // The length is in hex, so 40 is a /64. The reject entry has a zero destination and length like
  // a real default route, and only its flags tell them apart.
  struct Case6 {
    const char* name;
    std::string text;
    bool want;
  } cases6[] = {
      {"default via a router", line(zero, "00", "00450003", "eth0"), true},
      {"the kernel's reject entry", line(zero, "00", "00200200", "lo"), false},
      {"only link-local", line("fe800000000000000000000000000000", "40", "00000001", "eth0"), false},
  };
  for (const auto& c : cases6) EXPECT_EQ(defaultRouteIn6(c.text), c.want) << c.name;

  // The second argument is the address really dialled and, when given, decides in place of the
  // URL's host. When it is empty the host counts, without regard to case or port.
  EXPECT_TRUE(loopbackDestination("https://portal.test/", "127.0.0.1:443"));
  EXPECT_TRUE(loopbackDestination("https://portal.test/", "[::1]:443"));
  EXPECT_TRUE(loopbackDestination("https://LocalHost:8443/", ""));
  EXPECT_FALSE(loopbackDestination("https://127.0.0.1/", "10.0.0.1:443")) << "the dialled address counts";
  EXPECT_FALSE(loopbackDestination("https://portal.test/", ""));
}

class Offline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::TempDir dir("nv-offline");
    pki_ = new testing::CertificateFiles(
        testing::CertificateFiles::make(dir.path.string(), {"portal.test", "127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
  }
  void SetUp() override {
    // Skipping leaves SetUp() at once, but TearDown() still runs, so it must cope with a portal
    // and namespaces that were never made.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    a_ = ns_[0];
    b_ = ns_[1];
    ASSERT_TRUE(ns_.create() && netns::shell("set -e; " + netns::vethPair(a_, "va", b_, "vb") + "; " +
                                             netns::linkUp(a_, "va", {"10.233.0.1/24"}) + "; " +
                                             netns::linkUp(b_, "vb", {"10.233.0.2/24"}) + "; ip -n " + b_ +
                                             " addr add " + kPortalIP + "/32 dev lo",
                                         true))
        << "could not build the namespaces (iproute2 needed)";
    {
      // The portal's threads stay in the second namespace; the client and the test live in the first.
      netns::InNamespace inB(b_);
      ASSERT_TRUE(inB.ok());
      portal = std::make_unique<testing::FakePortal>(*pki_, kPortalIP);
    }
    // Entered after the block above has left the second namespace, and held until TearDown(), so
    // that the client's sockets and route checks see the first one.
    inA_.emplace(a_);
    ASSERT_TRUE(inA_->ok());
    api = std::make_unique<AccountAPI>(portal->origin(), std::nullopt,
                                       [this](const std::string& e, const JournalFields& f) {
                                         // Flattens an event to "name key=value key=value" in the
                                         // order of its fields, which lets the tests compare whole
                                         // lines.
                                         std::string line = e;
                                         for (const auto& [k, v] : f) line += " " + k + "=" + v;
                                         events.push_back(line);
                                       });
    api->http().trustPEM = pki_->caPEM;
    api->http().connectTo = std::string(kPortalIP) + ":" + std::to_string(portal->port());
    portal->script("GET", "/auth/me", {testing::json(200, R"({"main_user_id":1,"balance":5})")});
  }
  void TearDown() override {
    // The portal goes first, while its namespace still exists; then this thread leaves the first
    // namespace, and only then are both removed.
    portal.reset();
    inA_.reset();
    ns_.remove();
  }
  std::string addDefaultRoute() const { return "ip -n " + a_ + " route add default via 10.233.0.2"; }

  // One of body and issue is set after a call; took covers the whole exchange, any wait for a
  // route included.
  struct Outcome {
    std::optional<std::string> body;
    std::optional<AccountIssue> issue;
    std::chrono::steady_clock::duration took{};
  };
  Outcome balance(const std::string& base) {
    asio::io_context io;
    auto started = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(io,
                            api->request(Context::background(), base, "auth/me", AccountAPI::Operation::balance,
                                         "GET", std::nullopt, std::nullopt),
                            asio::use_future);
    io.run();
    Outcome o;
    o.took = std::chrono::steady_clock::now() - started;
    try {
      // Only an AccountIssue is caught. An error of another type leaves this function and fails
      // the test.
      o.body = f.get();
    } catch (const AccountIssue& e) {
      o.issue = e;
    }
    return o;
  }

  static constexpr const char* kPortalIP = "10.234.0.2";
  static testing::CertificateFiles* pki_;
  netns::Namespaces ns_{"nvacct", {"a", "b"}};
  std::string a_, b_;
  std::optional<netns::InNamespace> inA_;
  std::unique_ptr<testing::FakePortal> portal;
  std::unique_ptr<AccountAPI> api;
  std::vector<std::string> events;
};
testing::CertificateFiles* Offline::pki_;

// Waiting for connectivity: the request goes out once a default route appears.
TEST_F(Offline, WaitsForADefaultRoute) {
  ASSERT_FALSE(hasDefaultRoute());
  // The command is captured by value and names its namespace itself, so it does not depend on the
  // fixture or on where the thread runs.
  std::thread later([cmd = addDefaultRoute()] {
    std::this_thread::sleep_for(600ms);
    netns::shell(cmd, true);
  });
  auto o = balance(portal->origin());
  // Joined before the first assertion that can leave the test, because destroying a thread that is
  // still joinable ends the process.
  later.join();
  ASSERT_TRUE(o.body) << (o.issue ? o.issue->what() : "");
  EXPECT_GE(o.took, 600ms);
  EXPECT_TRUE(hasDefaultRoute());
  // Waiting must not leave extra traffic behind: the portal sees one request, and the journal has
  // one event with no trace of the wait.
  EXPECT_EQ(portal->requests().size(), 1u);
  EXPECT_EQ(events, std::vector<std::string>{"account_https phase=received operation=balance http_status=200"});
}

// Without a default route a failed exchange is the no-network case, after waiting out the
// exchange's limit; with one, or towards loopback, a failure keeps its own message at once.
TEST_F(Offline, NoDefaultRouteIsNoNetwork) {
  // The waiting rows last as long as this limit, so it is kept short, yet clearly above the one
  // second allowed to the rows that must fail at once.
  api->http().timeout = 1500ms;
  // A port with no listener, so that connecting to it is refused straight away.
  int closed = testing::freePort();
  // The order matters: the row that needs a route adds it and nothing takes it away, so the rows
  // without one must come first. Names under .invalid never resolve, yet without a route that
  // failure too is reported as no network.
  struct Case {
    const char* name;
    std::string base, connectTo;
    bool route;
    int code;
    bool waits;
  } cases[] = {
      {"portal out of reach", portal->origin(), api->http().connectTo, false, urlerror::notConnectedToInternet, true},
      {"name not found", "https://portal.invalid", "", false, urlerror::notConnectedToInternet, true},
      {"loopback needs no route", portal->origin(), "127.0.0.1:" + std::to_string(closed), false,
       urlerror::cannotConnectToHost, false},
      {"refused with a route", portal->origin(), std::string(kPortalIP) + ":" + std::to_string(closed), true,
       urlerror::cannotConnectToHost, false},
  };
  for (const auto& c : cases) {
    if (c.route && !hasDefaultRoute()) {
      ASSERT_TRUE(netns::shell(addDefaultRoute(), true));
    }
    events.clear();
    api->http().connectTo = c.connectTo;
    auto o = balance(c.base);
    ASSERT_TRUE(o.issue) << c.name;
    EXPECT_EQ(o.issue->kind(), C::network) << c.name;
    EXPECT_EQ(o.issue->networkCode(), c.code) << c.name;
    if (c.waits) {
      // Slightly under the 1500 ms limit, to allow for timer differences.
      EXPECT_GE(o.took, 1400ms) << c.name;
      EXPECT_EQ(o.issue->errorDescription(), "Нет подключения к интернету.") << c.name;
    } else {
      EXPECT_LT(o.took, 1s) << c.name;
    }
    // One event for each row: a wait that ends in failure is logged once, with the same code the
    // caller gets.
    EXPECT_EQ(events, std::vector<std::string>{"account_https phase=failed operation=balance url_error=" +
                                               std::to_string(c.code)})
        << c.name;
  }
  // No row may reach the portal, not even the last, which has a route but dials a closed port.
  EXPECT_TRUE(portal->requests().empty());
}

}  // namespace
}  // namespace nv::app
