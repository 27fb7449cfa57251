// The HTTP/3-to-HTTP/2 fallback as the event log of an engine started through the C interface
// shows it: inside the connect only a UDP path that never answered falls back, a TLS failure
// over HTTP/3 ends the attempt there; and an automatic engine whose HTTP/3 session stays
// silent retries over HTTP/2.
#include "tests/engine/engine_events.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/exitserver_h3/exit_server.hpp"

namespace nv::enginetest {
namespace {

TEST(EngineTransport, NoUDPListenerFallsBackToHTTP2) {
  testing::h2::ExitServer server;  // nothing listens for UDP on its port
  LaunchParams params{server.origin(), server.address(), server.caPEM(), "h3-h2"};
  std::string req = launch(params);
  std::string dir = stateDir("fallback");
  uint64_t h = NVStart(req.c_str(), 1, dir.c_str());
  ASSERT_NE(h, 0u);
  EventLog log(h);
  bool online = log.waitState("online") != nullptr;
  NVStop(h);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(online) << log.text();

  auto carriers = log.carriers();
  ASSERT_EQ(carriers.size(), 5u) << log.text();
  EXPECT_EQ(carriers[0], "h3 begin ok");
  EXPECT_EQ(carriers[1].rfind("h3 failed ", 0), 0u) << carriers[1];
  EXPECT_EQ(carriers[2], "h3 fallback" + carriers[1].substr(std::string("h3 failed").size()))
      << "the fallback carries the failure it falls back from";
  EXPECT_NE(carriers[1], "h3 failed ok");
  EXPECT_EQ(carriers[3], "h2 begin ok");
  EXPECT_EQ(carriers[4], "h2 admitted ok");

  // One attempt: the fallback happens inside the connect, between one "dialing" and "online".
  std::vector<std::string> order;
  for (const auto& e : log.all()) {
    std::string kind = e.value("event", "");
    if (kind == "state" || kind == "carrier") order.push_back(e.value("phase", ""));
    if (kind == "carrier") { EXPECT_EQ(e.value("attempt", 0u), 1u) << e.dump(); }
    if (kind == "carrier" && e.value("phase", "") == "admitted") {
      EXPECT_EQ(e.value("trace", "").size(), 24u) << e.dump();
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"dialing", "begin", "failed", "fallback", "begin", "admitted", "online"}))
      << log.text();
  ASSERT_FALSE(server.seen().empty());
  EXPECT_EQ(server.seen()[0].path, "/v1/stream");
}

// A TLS failure over HTTP/3 ends the attempt there: the client's own alert for a certificate
// that does not verify, and the server's rejection of encrypted client hello.
TEST(EngineTransport, TLSFailuresOverHTTP3DoNotFallBack) {
  testing::h3::ExitServerOptions withKeys;
  withKeys.ech = true;
  withKeys.names = {"exit.test", "public.test"};  // the rejection is verified for the public name
  testing::h3::ExitServerH3 foreign(withKeys);
  struct Case {
    const char* name;
    bool ech;
    const char* result;
  } cases[] = {{"certificate", false, "certificate"}, {"ech", true, "ech"}};
  for (const auto& c : cases) {
    testing::h3::ExitServerH3 server(c.ech ? withKeys : testing::h3::ExitServerOptions{});
    LaunchParams params{"https://exit.test", server.dialAddress(), server.pki().caPEM, "h3-h2"};
    if (c.ech) params.echConfigList = foreign.echConfigList();  // keys this server does not hold
    else params.trustPEM = server.pki().otherCaPEM;
    std::string req = launch(params);
    std::string dir = stateDir(std::string("h3-") + c.name);
    uint64_t h = NVStart(req.c_str(), 1, dir.c_str());
    ASSERT_NE(h, 0u) << c.name;
    EventLog log(h);
    const Json* blocked = log.waitState("blocked");
    std::string result = blocked ? blocked->value("result", "") : "";
    log.drain();
    NVStop(h);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result, c.result) << c.name << ": " << log.text();
    EXPECT_EQ(log.carriers(), (std::vector<std::string>{"h3 begin ok", std::string("h3 failed ") + c.result}))
        << c.name << ": " << log.text();
  }
}

// An automatic "h3-h2" engine whose HTTP/3 session is admitted but never carries a packet:
// inside the startup window the supervisor retries, over HTTP/2 only, and the log says so.
TEST(EngineTransport, SilentHTTP3SessionFallsBackToHTTP2InTheStartupWindow) {
  if (!privateNetwork()) GTEST_SKIP() << "an automatic engine needs a public exit address: root only";
  testing::h3::ExitServerOptions quiet;
  quiet.host = kPublicExit;
  quiet.forward = [](std::span<const uint8_t>) {};  // swallowed: not even the gateway probe returns
  testing::h3::ExitServerH3 h3(quiet);
  testing::h3::ExitScript script;
  script.assign = {*IPAddr::parse("10.8.0.2")};
  h3.setScript(script);
  testing::h2::ExitServerOptions samePort;
  samePort.host = kPublicExit;
  samePort.port = h3.port();
  testing::h2::ExitServer h2(samePort);

  LaunchParams params{h2.origin(), h2.address(), h3.pki().caPEM + "\n" + h2.caPEM(), "h3-h2"};
  std::string req = launch(params);
  std::string dir = stateDir("silent-h3");
  uint64_t h = NVStartAutomatic(req.c_str(), 1, dir.c_str(), testlaunch::kServerID, "Server", 20000);
  ASSERT_NE(h, 0u);
  EventLog log(h);
  bool online = log.waitState("online") != nullptr;
  NVStop(h);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(online) << log.text();

  std::vector<std::string> order;
  for (const auto& e : log.all()) {
    std::string kind = e.value("event", "");
    if (kind == "state") order.push_back(e.value("phase", "") + " " + e.value("result", ""));
    if (kind == "carrier")
      order.push_back(e.value("transport", "") + " " + e.value("phase", "") + " " + e.value("result", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"dialing ok", "h3 begin ok", "h3 admitted ok",
                                             "h3 fallback path_unresponsive", "backoff path_unresponsive",
                                             "dialing ok", "h2 begin ok", "h2 admitted ok", "online ok"}))
      << log.text();
  EXPECT_EQ(h3.requests(), 1);
  EXPECT_EQ(h2.seen().size(), 1u);
}

}  // namespace
}  // namespace nv::enginetest
