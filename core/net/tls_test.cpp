// TLS client connections and the dial hook against the loopback exit server.
#include "core/net/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/ip.hpp"
#include "core/internal/diagnostics/trace.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/support/run.hpp"

namespace nv::net {
namespace {

namespace asio = boost::asio;

// Dial, handshake and state queries run in that order on one connection, and a failed step leaves
// the coroutine with co_return, since the later steps need its value. The checks are EXPECT macros
// because the ASSERT ones use a plain return, which a coroutine does not allow.
TEST(TLS, HandshakeStateAndExporter) {
  testing::h2::ExitServer srv;
  nv::testing::run([&]() -> asio::awaitable<void> {
    int controlled = 0;
    Dialer d;
    // A null return lets the dial go on. The hook sees the address in numeric form, so it must
    // parse, and it runs once because one address is dialed.
    d.control = [&](std::string_view network, std::string_view address, int fd) -> Error {
      ++controlled;
      EXPECT_GE(fd, 0);
      EXPECT_EQ(network, "tcp");
      auto ep = AddrPort::parse(address);
      EXPECT_TRUE(ep && ep->addr().isLoopback()) << address;
      return nullptr;
    };
    auto sock = co_await dialTCP(Context::background(), d, srv.address());
    EXPECT_FALSE(sock.err) << errorText(sock.err);
    EXPECT_EQ(controlled, 1);
    if (sock.err) co_return;
    TLSConfig cfg;
    cfg.serverName = "exit.test";
    cfg.trustPEM = srv.caPEM();
    cfg.alpn = {"h2"};
    auto tls = co_await TLSConnection::handshake(Context::background(), std::move(sock.value), cfg);
    EXPECT_FALSE(tls.err) << errorText(tls.err);
    if (tls.err) co_return;
    EXPECT_TRUE(tls.value->handshakeComplete());
    EXPECT_EQ(tls.value->version(), 0x0304);
    EXPECT_EQ(tls.value->alpn(), "h2");
    EXPECT_FALSE(tls.value->echAccepted());
    // The trace text must be stable: asking twice for one connection gives the same 24 lower-case
    // hex digits, and a null pointer gives an empty text.
    std::string a = diagnostics::TraceID(tls.value.get());
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(diagnostics::TraceID(tls.value.get()), a);
    EXPECT_EQ(diagnostics::TraceID(nullptr), "");
    tls.value->close();
  });
}

TEST(TLS, DialRefusals) {
  testing::h2::ExitServer srv;
  nv::testing::run([&]() -> asio::awaitable<void> {
    // A socket control that fails stops the dial before any connection.
    Dialer d;
    Error refused = makeError("network is down");
    // The dial must carry this very error in its chain, and the server's count of zero connections
    // shows that the hook ran before the connect.
    d.control = [&](std::string_view, std::string_view, int) { return refused; };
    auto r = co_await dialTCP(Context::background(), d, srv.address());
    EXPECT_TRUE(is(r.err, refused));
    EXPECT_EQ(srv.connections(), 0u);

    // An address without a port is refused, though the host itself is a valid literal.
    auto bad = co_await dialTCP(Context::background(), Dialer{}, "127.0.0.1");
    EXPECT_TRUE(bad.err);

    // The server name must match the certificate.
    auto sock = co_await dialTCP(Context::background(), Dialer{}, srv.address());
    EXPECT_FALSE(sock.err);
    if (sock.err) co_return;
    TLSConfig cfg;
    cfg.serverName = "other.test";
    cfg.trustPEM = srv.caPEM();
    auto tls = co_await TLSConnection::handshake(Context::background(), std::move(sock.value), cfg);
    EXPECT_TRUE(is(tls.err, ErrCertificate)) << errorText(tls.err);

    // A trust PEM without certificates is refused before any handshake.
    auto sock2 = co_await dialTCP(Context::background(), Dialer{}, srv.address());
    // The handshake takes its configuration by value, so cfg can be changed and used again, while
    // each attempt consumes its socket and needs a new dial. The right name is back, which leaves
    // the trust PEM as the reason to fail.
    cfg.serverName = "exit.test";
    cfg.trustPEM = "not a certificate";
    auto none = co_await TLSConnection::handshake(Context::background(), std::move(sock2.value), cfg);
    EXPECT_TRUE(none.err);
  });
}

}  // namespace
}  // namespace nv::net
