// Each failure class as the event log names it, every one produced by a real failure of a
// real exit server, a port or a name: engines started through the C interface, and the name
// lookup through the connect itself (a launch request always carries a literal dial address,
// so an engine never looks a name up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/connect.hpp"
#include "core/failure.hpp"
#include "tests/engine/engine_events.hpp"
#include "tests/exitserver/exit_server.hpp"

namespace nv::enginetest {
namespace {
using testing::h2::ExitScript;
using testing::h2::ExitServer;
using testing::h2::ExitServerOptions;

// A TCP socket on host: listening (connections complete in the backlog and are never
// answered) or only bound (connections are refused). Closed with the test.
class Port {
 public:
  Port(const std::string& host, bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) { EXPECT_EQ(::listen(fd_, 16), 0); }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = host + ":" + std::to_string(ntohs(a.sin_port));
  }
  ~Port() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// What a case starts: the servers it needs stay alive for the whole case.
struct Rig {
  std::unique_ptr<ExitServer> server, other;
  std::unique_ptr<Port> port;

  ExitServer& serve(const std::string& host, ExitServerOptions o = {}) {
    o.host = host;
    server = std::make_unique<ExitServer>(o);
    return *server;
  }
  LaunchParams to(const ExitServer& s) const { return {s.origin(), s.address(), s.caPEM()}; }
};

struct Case {
  const char* name;
  bool automatic;  // a startup window applies, and the exit address must be public
  int windowMs;
  std::function<LaunchParams(Rig&, const std::string& host)> setup;
  const char* state;  // the state the failure leads to
  const char* result;
  std::optional<int> httpStatus;     // on the state
  std::optional<int> carrierStatus;  // on the carrier's "failed"
};

const Case kCases[] = {
    {"certificate", false, 0,
     [](Rig& r, const std::string& host) {
       auto params = r.to(r.serve(host));
       params.trustPEM = ExitServer::unrelatedCA();
       return params;
     },
     "blocked", "certificate", std::nullopt, std::nullopt},
    // The client offers keys of another server: this one answers under its public name with
    // its own configurations to retry with, which the client must not take as success.
    {"ech", false, 0,
     [](Rig& r, const std::string& host) {
       ExitServerOptions keys;
       keys.ech = true;
       r.other = std::make_unique<ExitServer>(keys);
       auto params = r.to(r.serve(host, keys));
       params.echConfigList = r.other->echConfigList();
       return params;
     },
     "blocked", "ech", std::nullopt, std::nullopt},
    // Status 200 with the wrong content type: an incompatible answer, a refusal that is no
    // admission. (The 403 admission refusal of a manual engine is in engine_tunnel_test.)
    {"policy", false, 0,
     [](Rig& r, const std::string& host) {
       ExitScript s;
       s.contentType = false;
       r.serve(host).setScript(s);
       return r.to(*r.server);
     },
     "blocked", "policy", 200, 200},
    // Temporarily unavailable: retried, and only the carrier carries the status.
    {"unavailable", false, 0,
     [](Rig& r, const std::string& host) {
       ExitScript s;
       s.status = 503;
       r.serve(host).setScript(s);
       return r.to(*r.server);
     },
     "backoff", "connection", std::nullopt, 503},
    {"refused", false, 0,
     [](Rig& r, const std::string& host) {
       r.port = std::make_unique<Port>(host, false);
       return LaunchParams{"https://exit.test", r.port->address(), ExitServer::unrelatedCA()};
     },
     "backoff", "refused", std::nullopt, std::nullopt},
    // Inside the startup window every failure gives up, and tells whether another server may
    // be tried: an admission refusal never, a refused connection yes.
    {"automatic admission", true, 5000,
     [](Rig& r, const std::string& host) {
       ExitScript s;
       s.status = 403;
       r.serve(host).setScript(s);
       return r.to(*r.server);
     },
     "blocked", "admission", 403, 403},
    {"automatic refused", true, 5000,
     [](Rig& r, const std::string& host) {
       r.port = std::make_unique<Port>(host, false);
       return LaunchParams{"https://exit.test", r.port->address(), ExitServer::unrelatedCA()};
     },
     "blocked", "refused", std::nullopt, std::nullopt},
    // TCP is accepted, TLS never answered: the startup window runs out.
    {"timeout", true, 500,
     [](Rig& r, const std::string& host) {
       r.port = std::make_unique<Port>(host, true);
       return LaunchParams{"https://exit.test", r.port->address(), ExitServer::unrelatedCA()};
     },
     "blocked", "timeout", std::nullopt, std::nullopt},
    // Admitted, then silent: not even the gateway probe comes back.
    {"path unresponsive", true, 20000,
     [](Rig& r, const std::string& host) {
       ExitScript s;
       s.silentAfterHeaders = true;
       s.reflect = false;
       r.serve(host).setScript(s);
       return r.to(*r.server);
     },
     "blocked", "path_unresponsive", std::nullopt, std::nullopt},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FailureClasses : public ::testing::TestWithParam<Case> {};

TEST_P(FailureClasses, EventLogNamesTheFailure) {
  const Case& c = GetParam();
  bool isolated = privateNetwork();
  if (c.automatic && !isolated) GTEST_SKIP() << "an automatic engine needs a public exit address: root only";
  std::string host = c.automatic ? kPublicExit : "127.0.0.1";
  Rig rig;
  std::string req = launch(c.setup(rig, host));
  std::string dir = stateDir(std::string("class-") + c.name);
  uint64_t h = c.automatic ? NVStartAutomatic(req.c_str(), 1, dir.c_str(), testlaunch::kServerID, "Server", c.windowMs)
                           : NVStart(req.c_str(), 1, dir.c_str());
  ASSERT_NE(h, 0u);
  EventLog log(h);
  const Json* st = log.waitState(c.state);
  Json state = st ? *st : Json();
  NVStop(h);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(state.is_null()) << log.text();
  EXPECT_EQ(state.value("result", ""), c.result) << log.text();
  if (c.httpStatus) {
    EXPECT_EQ(state.value("http_status", 0), *c.httpStatus) << log.text();
  } else {
    EXPECT_FALSE(state.contains("http_status")) << log.text();
  }

  // Automatic engines say whether another server may be tried; manual ones never do.
  std::string result = c.result;
  bool next = c.automatic && result != "admission";
  EXPECT_EQ(state.contains("can_try_next"), next) << log.text();

  // A failed dial is reported by the carrier with the same word, before the state.
  auto carriers = log.carriers();
  if (result == "path_unresponsive") {
    EXPECT_EQ(carriers, (std::vector<std::string>{"h2 begin ok", "h2 admitted ok"})) << log.text();
    EXPECT_FALSE(log.seenState("online")) << log.text();
  } else if (result == "timeout") {
    // The window ends the dial itself: the carrier sees a closed attempt.
    ASSERT_GE(carriers.size(), 2u) << log.text();
    EXPECT_EQ(carriers[1], "h2 failed closed") << log.text();
  } else {
    ASSERT_GE(carriers.size(), 2u) << log.text();
    EXPECT_EQ(carriers[1], "h2 failed " + result) << log.text();
  }
  for (const auto& e : log.all()) {
    if (e.value("event", "") != "carrier" || e.value("phase", "") != "failed") continue;
    if (c.carrierStatus) {
      EXPECT_EQ(e.value("http_status", 0), *c.carrierStatus) << e.dump();
    } else {
      EXPECT_FALSE(e.contains("http_status")) << e.dump();
    }
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, FailureClasses, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

// A name under .invalid, looked up by the connect's own dialer inside a namespace with
// nothing but loopback, so the query cannot leave the machine.
TEST(FailureClassesLookup, UnresolvableNameIsADNSFailure) {
  if (!privateNetwork()) GTEST_SKIP() << "the lookup stays on the machine only in a namespace of its own: root only";
  core::Options o;
  o.Origin = "https://exit.neravel.invalid";
  o.Token = std::string(testlaunch::kToken);
  o.TrustPEM = ExitServer::unrelatedCA();
  o.Assigned = {*IPAddr::parse("10.8.0.2")};
  std::vector<std::string> carrier;
  o.OnCarrier = [&](core::Transport t, const std::string& phase, const std::string&, std::chrono::milliseconds,
                    const Error& err) { carrier.push_back(std::string(core::transportWord(t)) + " " + phase + " " + core::connectionResult(err)); };
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, core::Connect(Context::background(), o), boost::asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(core::FailureClass(r.err), "dns") << errorText(r.err);
  EXPECT_EQ(core::connectionResult(r.err), "dns") << errorText(r.err);
  EXPECT_FALSE(core::permanentFailure(r.err));
  EXPECT_TRUE(core::CanTryNext(r.err)) << "a lookup failure is no refusal: " << errorText(r.err);
  EXPECT_EQ(carrier, (std::vector<std::string>{"h2 begin ok", "h2 failed dns"}));
}

}  // namespace
}  // namespace nv::enginetest
