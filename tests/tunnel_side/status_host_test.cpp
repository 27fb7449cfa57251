// The host's status end to end, through the headless driver: sign-in and an automatic connect
// over the fake portal and neravel-tunnel with its exit servers, HTTP/3 and the fallback to
// HTTP/2, a host that falls silent, a refusing exit with a reserve, a busy exit in fixed mode, a
// host that ends, and the user's stop.
#include <signal.h>

#include "tests/tunnel_side/host_side.hpp"

namespace nv::tside {
namespace {

using platform::VPNStatus;

class HostStatus : public HostSide {
 public:
  // Servers A (HTTP/3 with the fallback) and B (HTTP/3) in the portal's catalogue, and C, which
  // the race does not pass, over HTTP/2 to exit A.
  void offer() {
    portal.addUser({kUser, "user@example.com", std::nullopt, 500, kSub});
    portal.setCatalogue(kSub, {{kServerA.lower(), "Alpha", "Neravel-Connect", std::nullopt, std::nullopt,
                                document('A', "h3-h2", 1)},
                               {kServerB.lower(), "Beta", "Neravel-Connect", std::nullopt, std::nullopt,
                                document('B', "h3", 2)},
                               {kServerC.lower(), "Gamma", "Neravel-Connect", std::nullopt, std::nullopt,
                                document('A', "h2", 3)}});
    script->pass = {kServerA, kServerB};
  }
  // Connects through the driver and follows the tunnel until it shows connected.
  void connectedOn(const UUID& server, const std::string& transport) {
    auto connect = command("connect");
    ASSERT_EQ(connect["outcome"], "value") << connect.dump() << state();
    ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::connected && c->transport() == transport; }, 90s)) << state();
    EXPECT_EQ(c->resolvedServerID(), server);
    EXPECT_EQ(c->failure(), std::nullopt);
  }
  void disconnected() {
    auto stop = command("disconnect");
    ASSERT_EQ(stop["outcome"], "value") << stop.dump();
    ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::disconnected; })) << state();
    ASSERT_TRUE(until([&] { return c->manager->connection->status() == VPNStatus::disconnected; }));
  }
};

TEST_F(HostStatus, AnAutomaticTunnelThroughItsPhases) {
  offer();
  signInByCode();
  ASSERT_EQ(c->servers().size(), 3u);
  // The catalogue's warm-up stores every server's profile; the race then passes A, then B.
  ASSERT_TRUE(until([&] { return vault->paid(scope(kServerA)) && vault->paid(scope(kServerB)); })) << state();

  // Over HTTP/3, with a measured ping.
  connectedOn(kServerA, "h3");
  ASSERT_TRUE(until([&] { return c->ping() && c->ping()->kind() == app::TunnelPing::Kind::measured; })) << state();
  EXPECT_TRUE(wasPublished("transport", "h3"));
  EXPECT_EQ(published("phase").front(), "connecting");

  // The host falls silent: reconnecting once its last report is more than 5 s old.
  ASSERT_EQ(::kill(rig->host().pid(), SIGSTOP), 0);
  auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::reconnecting; }, 20s)) << state();
  EXPECT_GE(std::chrono::steady_clock::now() - silent, 4s);
  EXPECT_EQ(c->transport(), std::nullopt);
  EXPECT_EQ(c->ping(), std::nullopt);
  ASSERT_EQ(::kill(rig->host().pid(), SIGCONT), 0);
  ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::connected; }, 20s)) << state();

  // The user's stop: disconnecting, then disconnected, and the TUN device is gone.
  size_t before = lines.size();
  disconnected();
  EXPECT_EQ(tunDevices(), "");
  std::vector<std::string> phases;
  for (size_t i = before; i < lines.size(); ++i)
    if (lines[i].value("published", "") == "phase") phases.push_back(lines[i]["value"]);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "disconnecting");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "failed"), 0);
  size_t stops = 0;
  for (const auto& r : journal) stops += r.event == "ui_command" && r.fields.count("kind") && r.fields.at("kind") == "disconnect";
  EXPECT_EQ(stops, 1u);

  // An exit without UDP: the same server over HTTP/2.
  ASSERT_TRUE(dropUDPToA(true));
  connectedOn(kServerA, "h2");
  disconnected();

  // Exit A refuses and B waits as the reserve: the tunnel moves to B.
  rig->exit("h2", 'A').setStatus(503);
  connectedOn(kServerB, "h3");
  EXPECT_TRUE(wasPublished("resolvedServerID", kServerB.upper()));
  EXPECT_GT(rig->exit("h3", 'B').sessions(), 0);
  disconnected();
  rig->exit("h2", 'A').setStatus(200);
  ASSERT_TRUE(dropUDPToA(false));
}

TEST_F(HostStatus, AFixedServerBusyExitAndAHostThatEnds) {
  offer();
  signInByCode();
  auto fixed = command("selectServer", {{"id", kServerC.upper()}});
  ASSERT_EQ(fixed["outcome"], "value") << fixed.dump();
  ASSERT_TRUE(c->canConnect());

  // The exit's connection limit, outside an automatic start's first seconds: the engine backs
  // off and tries again (a "blocked" report with the limit is the automatic start's), and the
  // tunnel comes up once the exit lets it in.
  rig->exit("h2", 'A').setStatus(429);
  auto connect = command("connect");
  ASSERT_EQ(connect["outcome"], "value") << connect.dump();
  ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::reconnecting; }, 90s)) << state();
  EXPECT_EQ(c->failure(), std::nullopt);
  rig->exit("h2", 'A').setStatus(200);
  ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::connected; }, 90s)) << state();
  EXPECT_EQ(c->transport(), "h2");

  // The host ends under the running tunnel.
  rig->host().kill9();
  ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::failed; }, 30s)) << state();
  EXPECT_EQ(c->failure(), "Система завершила VPN с ошибкой. Подробности доступны в журнале.");
  EXPECT_EQ(journal.back(), (road::Recorded{"ui_command", {{"phase", "failed"}, {"result", "device"}}}));
}

}  // namespace
}  // namespace nv::tside
