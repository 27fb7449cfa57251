// The whole road, headless, in the tunnel host's namespace rig: sign-in by code at the fake
// portal, the account refresh with its background downloads, an automatic connect through the
// race to a tunnel that comes up with a transport and a ping, nothing leaking on the physical
// link, the portal still reachable, a fixed server and an imported profile, and no exit reachable.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/road/headless_road.hpp"
#include "tests/tunnel_host/capture.hpp"

namespace nv::road {
namespace {

namespace host = nv::testing::host;
using namespace std::chrono_literals;

auto equals(Json want) {
  return [want](const Json& v) { return v == want; };
}

std::vector<std::string> dig(host::HostRig& rig, const std::string& server, const std::string& name) {
  auto r = rig.run(rig.os(), {"kdig", "@" + server, name, "A", "+short", "+timeout=10", "+retry=2"}, 60s);
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

std::string curl(host::HostRig& rig, const std::string& url) {
  auto r = rig.run(rig.os(), {"curl", "-4", "-q", "-sS", "--noproxy", "*", "--connect-timeout", "30", "--max-time", "60", url}, 90s);
  return r.status == 0 ? r.out : "failed: " + r.out;
}

size_t profileRequests(HeadlessRoad& road, int n) {
  return road.portal().requests("POST", testing::FakePortal::profilePath(HeadlessRoad::kSubscription, HeadlessRoad::serverID(n))).size();
}

// Connects and waits until the tunnel is up; the transport it came up with. Every wait ends on
// what the program publishes, its limit only bounds a program that hangs. An automatic race has a
// window of one second for the path's first report and its probes: on a loaded machine they may
// miss it, and the attempt ends as it would for a user, with "Нет доступных серверов для
// автовыбора" (or "Нет подключения к интернету." when the path came late); the road then tries
// again, as a user would. Any other end fails at once.
std::string connectAndWait(HeadlessRoad& road, bool automatic = false) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    size_t from = road.count();
    auto r = road.command("connect");
    EXPECT_EQ(r.value("outcome", ""), "value") << r.dump();
    if (r.value("outcome", "") != "value") return "";
    auto ended = road.published("phase", [](const Json& v) { return v == "connected" || v == "failed"; }, 120s, from);
    if (ended && ended->json["value"] == "connected") {
      auto transport = road.published("transport", [](const Json& v) { return v.is_string(); }, 60s, from);
      auto ping = road.published("ping", [](const Json& v) { return v.is_object() && v.value("kind", "") == "measured"; },
                                 60s, from);
      EXPECT_TRUE(ping) << "no measured ping";
      return transport ? transport->json["value"].get<std::string>() : "";
    }
    auto windowMissed = [](const Json& v) {
      return v == "Нет доступных серверов для автовыбора" || v == "Нет подключения к интернету.";
    };
    bool missedTheWindow = ended && ended->json["value"] == "failed" && automatic &&
                           road.published("failure", windowMissed, 5s, from);
    if (missedTheWindow && attempt < kAttempts) {
      std::fprintf(stderr, "the race found no server in its window (attempt %d); connecting again\n", attempt);
      continue;
    }
    ADD_FAILURE() << "not connected";
    return "";
  }
}

void disconnectAndWait(HeadlessRoad& road) {
  size_t from = road.count();
  auto r = road.command("disconnect");
  EXPECT_EQ(r.value("outcome", ""), "value") << r.dump();
  EXPECT_TRUE(road.published("phase", equals("disconnected"), 60s, from));
}

// On a failure, however the test ends: every line the program wrote, with its time since the
// start, its log and the host's.
struct DumpOnFailure {
  HeadlessRoad& road;
  Steady::time_point start = Steady::now();
  ~DumpOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& l : road.lines())
      std::fprintf(stderr, "%8.3f %s\n", std::chrono::duration<double>(l.at - start).count(), l.json.dump().c_str());
    std::fprintf(stderr, "the program's log:\n%s\nthe host's:\n%s\n", road.log().c_str(), road.rig().host().output().c_str());
  }
};

TEST(TheRoad, HeadlessFromSignInToATunnelAndBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  HeadlessRoad road;
  ASSERT_EQ(road.error(), "");
  DumpOnFailure dump{road};
  auto& rig = road.rig();
  // An imported profile of exit B, stored the way an import leaves it.
  ASSERT_TRUE(road.storeImported(road.launch(2))) << road.error();
  ASSERT_TRUE(road.start()) << road.error();

  // Sign-in by code.
  auto challenge = road.command("requestCode", {{"identity", HeadlessRoad::kEmail}, {"telegram", false}});
  ASSERT_EQ(challenge.value("outcome", ""), "value") << challenge.dump();
  auto code = road.portal().lastCode(HeadlessRoad::kEmail);
  ASSERT_TRUE(code);
  auto signedIn = road.command("signIn", {{"challenge", challenge["value"]}, {"code", *code}});
  ASSERT_EQ(signedIn.value("outcome", ""), "value") << signedIn.dump();

  // The refresh returns after the background downloads of the catalogue's profiles.
  auto refreshed = road.command("refresh");
  ASSERT_EQ(refreshed.value("outcome", ""), "value") << refreshed.dump();
  for (int n = 1; n <= 3; ++n) EXPECT_GE(profileRequests(road, n), 1u) << n;
  auto state = road.command("state")["value"];
  EXPECT_EQ(state["servers"].size(), 3u);
  EXPECT_EQ(state["account"]["balance"], 500);
  EXPECT_EQ(state["session"]["selectionMode"], "auto");

  // Automatic: the race, the tunnel, online.
  host::Capture capture(rig.os(), "nvphys");
  ASSERT_TRUE(capture.ok());
  size_t from = road.count();
  auto transport = connectAndWait(road, true);
  EXPECT_TRUE(transport == "h3" || transport == "h2") << transport;
  auto chosen = road.published("resolvedServerID", [](const Json& v) { return v.is_string(); }, 10s, from);
  ASSERT_TRUE(chosen);
  // Names resolve through the tunnel and their servers see the tunnel's address; the portal, on a
  // domestic address, still answers directly.
  EXPECT_EQ(dig(rig, "192.0.2.53", host::kFarName), std::vector<std::string>{host::kFar4});
  EXPECT_EQ(curl(rig, std::string("http://") + host::kFarName + ":8080/ip"), host::kTunnel4);
  auto balance = road.command("refreshBalance");
  EXPECT_EQ(balance.value("outcome", ""), "value") << balance.dump();
  capture.finish();
  EXPECT_GT(capture.frames(), 0u);
  EXPECT_EQ(capture.names().count(std::string(host::kFarName) + "."), 0u);
  for (const auto& a : capture.ipv6()) EXPECT_TRUE(a == host::kDomestic6 || a == host::kPhys6) << a;
  disconnectAndWait(road);

  // A fixed server: exit C over HTTP/3.
  auto fixed = road.command("selectServer", {{"id", HeadlessRoad::serverID(3)}});
  ASSERT_EQ(fixed.value("outcome", ""), "value") << fixed.dump();
  EXPECT_EQ(connectAndWait(road), "h3");
  disconnectAndWait(road);

  // The imported profile: exit B over HTTP/2.
  auto imported = road.command("selectManual");
  ASSERT_EQ(imported.value("outcome", ""), "value") << imported.dump();
  EXPECT_EQ(connectAndWait(road), "h2");
  disconnectAndWait(road);

  // No exit reachable: the automatic attempt fails and says so.
  ASSERT_EQ(road.command("selectAutomatic").value("outcome", ""), "value");
  // The exits' addresses leave the isp side, so nothing answers there any more.
  ASSERT_TRUE(rig.shell("ip -n " + rig.isp() + " addr del " + host::kExitA + "/32 dev lo && ip -n " + rig.isp() +
                        " addr del " + host::kExitB + "/32 dev lo && ip -n " + rig.isp() + " addr del " + host::kExitC +
                        "/32 dev lo"));
  from = road.count();
  auto failed = road.command("connect");
  EXPECT_EQ(failed.value("outcome", ""), "value") << failed.dump();
  EXPECT_TRUE(road.published("phase", equals("failed"), 120s, from));
  EXPECT_TRUE(road.published("failure", equals("Нет доступных серверов для автовыбора"), 5s, from));
  EXPECT_TRUE(road.published("automaticFailure", equals(true), 5s, from));
}

}  // namespace
}  // namespace nv::road
