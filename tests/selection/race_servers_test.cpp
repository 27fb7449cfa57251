// The race's probe against real exit servers on loopback: HTTP/2 (TLS with ALPN "h2"),
// CONNECT-IP over HTTP/3 in probe mode, and the staggered "h3-h2" probe; then whole races.
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/internal/autoselect/race.hpp"
#include "core/internal/masque/errors.hpp"
#include "core/net/crypto.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/exitserver_h3/exit_server.hpp"
#include "tests/selection/candidates.hpp"
#include "tests/selection/loopback.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::autoselect {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using H2Server = testing::h2::ExitServer;
using H3Server = testing::h3::ExitServerH3;

// Looked up by name because boundNetwork takes an interface index.
uint32_t lo() { return if_nametoindex("lo"); }

// The origin stays exit.test whatever address is dialled, so certificates are checked for that
// name and not for the loopback address.
core::Options options(const std::string& dial, const std::string& trust,
                      core::TransportChoice transport = core::TransportChoice::h2) {
  core::Options o;
  o.Origin = "https://exit.test";
  o.DialAddress = dial;
  o.TrustPEM = trust;
  o.Transport = transport;
  return o;
}

// The probe on its own event loop, bounded by timeout.
Error probe(core::Options o, std::optional<Network> n, Timing t = {}, std::chrono::milliseconds timeout = 3000ms) {
  asio::io_context io;
  auto [ctx, cancel] = Context::withTimeout(nullptr, timeout);
  auto f = asio::co_spawn(io, check(ctx, std::move(o), std::move(n), t), asio::use_future);
  // run() returns when no work is left on the loop, so the future is ready and get() does not
  // block. It also means that a probe leaving work behind would hold the test here.
  io.run();
  return f.get();
}

// The interface-bound sockets of the race, with every TCP connection sent to tcpTarget.
Network redirected(const std::string& tcpTarget) {
  Network n = boundNetwork(lo());
  // inner is copied from the old n.dial before the assignment replaces it; calling n.dial itself
  // would recurse. The address passed by the probe is ignored, while UDP still goes where the
  // options say.
  n.dial = [inner = n.dial, tcpTarget](ContextPtr ctx, std::string network, std::string) {
    return inner(std::move(ctx), std::move(network), tcpTarget);
  };
  return n;
}

class Probes : public ::testing::Test {
 protected:
  // Prepares the crypto library once, before the first test of the suite makes a server or a
  // probe.
  static void SetUpTestSuite() { net::initCrypto(); }
};

TEST_F(Probes, HTTP2) {
  H2Server ok;
  testing::h2::ExitServerOptions oldOnly;
  oldOnly.http2 = false;
  H2Server h1(oldOnly);
  testing::SilentServer silent;
  uint16_t closed;
  {
    // The server is destroyed at the end of the block, leaving a port number on which nothing
    // listens.
    testing::SilentServer s;
    closed = s.port();
  }
  auto net = boundNetwork(lo());
  EXPECT_EQ(probe(options(ok.address(), ok.caPEM()), net), nullptr);
  // The count proves that the probe really connected, since a null error alone would not show it.
  EXPECT_EQ(ok.connections(), 1u);
  EXPECT_TRUE(ok.seen().empty());  // no request is sent
  Error oldErr = probe(options(h1.address(), h1.caPEM()), net);
  EXPECT_NE(oldErr, nullptr);
  // The roots are right here, so the missing HTTP/2 must not be reported as a certificate error.
  EXPECT_FALSE(is(oldErr, ErrCertificate)) << errorText(oldErr);
  Error wrongCA = probe(options(ok.address(), H2Server::unrelatedCA()), net);
  // Same server as in the first probe but with other roots: this failure must be recognisable as a
  // certificate error.
  EXPECT_TRUE(is(wrongCA, ErrCertificate)) << errorText(wrongCA);
  EXPECT_NE(probe(options("127.0.0.1:" + std::to_string(closed), ok.caPEM()), net), nullptr);
  // A server that never answers is bounded by the context.
  EXPECT_TRUE(is(probe(options("127.0.0.1:" + std::to_string(silent.port()), ok.caPEM()), net, {}, 200ms),
                 ErrDeadlineExceeded));
  // Without a network the probe uses a plain dialer.
  EXPECT_EQ(probe(options(ok.address(), ok.caPEM()), std::nullopt), nullptr);
}

TEST_F(Probes, HTTP2WithECH) {
  testing::h2::ExitServerOptions eo;
  eo.ech = true;
  H2Server ech(eo);
  auto o = options(ech.address(), ech.caPEM());
  // The list comes from the server itself, so the client holds a key that the server can use.
  o.ECHConfigList = ech.echConfigList();
  EXPECT_EQ(probe(o, boundNetwork(lo())), nullptr);
  // A list the client cannot use: the handshake goes on without ECH, which is not enough.
  o.ECHConfigList = testing::h3::unsupportedECHConfigList();
  EXPECT_TRUE(is(probe(o, boundNetwork(lo())), ErrUnavailable));
}

TEST_F(Probes, HTTP2OnlyTLS13) {
  testing::TempDir dir("nv-race-tls12");
  auto pki = testing::CertificateFiles::make(dir.path.string(), {"exit.test"});
  // Both servers use this port in turn. The blocks make sure that the first nginx is gone before
  // the second one binds.
  int port = testing::freePort();
  {
    testing::Nginx nginx(pki, "server { listen 127.0.0.1:" + std::to_string(port) +
                                  " ssl http2; ssl_certificate @CERT@; ssl_certificate_key @KEY@;"
                                  " ssl_protocols TLSv1.2; location / { return 200; } }");
    ASSERT_TRUE(nginx.ok());
    Error err = probe(options("127.0.0.1:" + std::to_string(port), pki.caPEM), boundNetwork(lo()));
    // The certificate, the roots and HTTP/2 are all in order, which leaves TLS 1.2 as the reason.
    EXPECT_NE(err, nullptr);
    // The same server with TLS 1.3 as well passes, so the version alone decided.
  }
  {
    testing::Nginx nginx(pki, "server { listen 127.0.0.1:" + std::to_string(port) +
                                  " ssl http2; ssl_certificate @CERT@; ssl_certificate_key @KEY@;"
                                  " ssl_protocols TLSv1.2 TLSv1.3; location / { return 200; } }");
    ASSERT_TRUE(nginx.ok());
    EXPECT_EQ(probe(options("127.0.0.1:" + std::to_string(port), pki.caPEM), boundNetwork(lo())), nullptr);
  }
}

TEST_F(Probes, HTTP3) {
  H3Server ok;
  auto net = boundNetwork(lo());
  EXPECT_EQ(probe(options(ok.dialAddress(), ok.pki().caPEM, core::TransportChoice::h3), net), nullptr);
  EXPECT_EQ(ok.requests(), 0);  // probe mode opens no CONNECT-IP request
  EXPECT_NE(probe(options(ok.dialAddress(), ok.pki().otherCaPEM, core::TransportChoice::h3), net), nullptr);
  // The QUIC handshake succeeds with this server, but it does not offer the extended CONNECT that
  // CONNECT-IP needs. A probe must therefore look further than the handshake.
  testing::h3::ExitScript noConnect;
  noConnect.mode = testing::h3::ExitMode::noExtendedConnect;
  H3Server plain;
  plain.setScript(noConnect);
  EXPECT_NE(probe(options(plain.dialAddress(), plain.pki().caPEM, core::TransportChoice::h3), net), nullptr);
}

TEST_F(Probes, DualRefusalOverHTTP3EndsWithoutHTTP2) {
  testing::h3::ExitServerOptions wrongALPN;
  // The client asks for "h3", so this name makes the server refuse the handshake. That is an
  // answer over UDP, not a broken path.
  wrongALPN.alpn = "h3-29";
  H3Server h3(wrongALPN);
  H2Server h2;
  Timing slowStagger;
  // Leaves the HTTP/3 half 2 s to be refused before HTTP/2 would start by the clock.
  slowStagger.stagger = 2s;
  Error err = probe(options(h3.dialAddress(), h3.pki().caPEM, core::TransportChoice::h3h2), redirected(h2.address()),
                    slowStagger);
  EXPECT_NE(err, nullptr);
  // ErrUDPPath would mean that UDP itself failed, which is the case where HTTP/2 is tried. A
  // refusal by the server ends the whole probe, so h2 sees no connection.
  EXPECT_FALSE(is(err, ErrUDPPath));
  EXPECT_EQ(h2.connections(), 0u);
}

TEST_F(Probes, DualUDPPathFailureStartsHTTP2AtOnce) {
  H2Server h2;
  Network n = redirected(h2.address());
  // Fails when the UDP socket is opened, before any packet is sent, and so stands for a network
  // without usable UDP.
  n.listen = [](const asio::any_io_executor&, const std::string&, const std::string&)
      -> Result<std::shared_ptr<asio::ip::udp::socket>> {
    return makeError(std::make_error_code(std::errc::connection_refused), "listen udp4");
  };
  Timing slowStagger;
  // The stagger of 20 s is longer than the probe's 10 s timeout, so the probe can pass only if the
  // UDP failure starts HTTP/2 early.
  slowStagger.stagger = 20s;
  auto t0 = std::chrono::steady_clock::now();
  // Nothing needs to listen at port 9: UDP fails at once and TCP is redirected to h2.
  EXPECT_EQ(probe(options("127.0.0.1:9", h2.caPEM(), core::TransportChoice::h3h2), n, slowStagger, 10000ms), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);  // well before the stagger
  EXPECT_EQ(h2.connections(), 1u);
}

TEST_F(Probes, DualStaggeredHTTP2WinsOverASilentHTTP3) {
  H3Server h3;
  testing::h3::ExitScript silence;
  // The HTTP/3 server stays silent, so there is neither a refusal nor a path error and the stagger
  // alone starts HTTP/2.
  silence.mode = testing::h3::ExitMode::silence;
  h3.setScript(silence);
  H2Server h2;
  Timing quick;
  quick.stagger = 50ms;
  // The options hold one set of roots for both halves. h2's are given, because that half is meant
  // to win.
  EXPECT_EQ(probe(options(h3.dialAddress(), h2.caPEM(), core::TransportChoice::h3h2), redirected(h2.address()), quick),
            nullptr);
  EXPECT_EQ(h2.connections(), 1u);
  // Neither half passes: the context's end decides.
  testing::SilentServer silent;
  // Now both halves hang: HTTP/2 joins after 50 ms and the 300 ms context ends them together.
  Error err = probe(options(h3.dialAddress(), h2.caPEM(), core::TransportChoice::h3h2),
                    redirected("127.0.0.1:" + std::to_string(silent.port())), quick, 300ms);
  EXPECT_TRUE(is(err, ErrDeadlineExceeded)) << errorText(err);
}

TEST_F(Probes, DualHTTP3Passes) {
  H3Server h3;
  testing::SilentServer silent;
  Timing quick;
  quick.stagger = 1ms;  // HTTP/2 runs too, but never answers
  // The HTTP/3 success must end the probe without waiting for the HTTP/2 half that is stuck in its
  // handshake.
  EXPECT_EQ(probe(options(h3.dialAddress(), h3.pki().caPEM, core::TransportChoice::h3h2),
                  redirected("127.0.0.1:" + std::to_string(silent.port())), quick),
            nullptr);
}

// Whole races: the candidates name public dial addresses (so that they may be selected), and
// the check sends each probe to the loopback server that stands for that address.
TEST_F(Probes, RaceAgainstSeveralServers) {
  // wrongCA is a sound server; candidate 4 fails because its launch request names unrelated roots.
  H2Server fast, slow, wrongCA;
  testing::h2::ExitServerOptions oldOnly;
  oldOnly.http2 = false;
  H2Server h1(oldOnly);
  H3Server h3;
  testing::DelayProxy slowFront(slow.address(), 250ms);
  uint16_t closed;
  {
    testing::SilentServer s;
    closed = s.port();
  }
  using selectiontest::candidate;
  using selectiontest::launch;
  std::map<std::string, std::string> loopback = {
      {"198.51.100.1:443", "127.0.0.1:" + std::to_string(slowFront.port())},
      {"198.51.100.2:443", "127.0.0.1:" + std::to_string(closed)},
      {"198.51.100.3:443", h1.address()},
      {"198.51.100.4:443", wrongCA.address()},
      {"198.51.100.5:443", fast.address()},
      {"198.51.100.6:443", h3.dialAddress()},
  };
  // The slow server is listed first, so list order and finishing order differ. Candidate 6 alone
  // uses HTTP/3.
  std::string list = "[" + candidate(1, launch("198.51.100.1:443", slow.caPEM())) + "," +
                     candidate(2, launch("198.51.100.2:443", fast.caPEM())) + "," +
                     candidate(3, launch("198.51.100.3:443", h1.caPEM())) + "," +
                     candidate(4, launch("198.51.100.4:443", H2Server::unrelatedCA())) + "," +
                     candidate(5, launch("198.51.100.5:443", fast.caPEM())) + "," +
                     candidate(6, launch("198.51.100.6:443", h3.pki().caPEM, "h3")) + "]";
  auto parsed = decodeCandidates(list);
  ASSERT_TRUE(parsed);
  Network net = boundNetwork(lo());
  // loopback is captured by reference and must outlive the selection; net is copied into the
  // function.
  CheckFunc onLoopback = [&loopback, net](ContextPtr ctx, core::Options o) {
    // at() throws for an address without an entry, so a candidate missing from the map cannot slip
    // through to a public address.
    o.DialAddress = loopback.at(o.DialAddress);
    return check(std::move(ctx), std::move(o), net);
  };
  auto [ctx, cancel] = Context::withTimeout(nullptr, 1000ms);
  auto s = Selection::start(ctx, cancel, *parsed, onLoopback);
  std::vector<std::string> got;
  while (auto id = s->next()) got.push_back(*id);
  s.reset();
  // The HTTP/3 and fast HTTP/2 servers answer within milliseconds of each other; the slow one last.
  ASSERT_EQ(got.size(), 3u);
  // The first two may come in either order, so they are sorted before the comparison. The slow
  // server's 250 ms delay is long enough to fix the third place.
  std::vector<std::string> quick(got.begin(), got.begin() + 2);
  std::sort(quick.begin(), quick.end());
  EXPECT_EQ(quick, (std::vector<std::string>{selectiontest::uuid(5), selectiontest::uuid(6)}));
  EXPECT_EQ(got[2], selectiontest::uuid(1));
}

}  // namespace
}  // namespace nv::autoselect
