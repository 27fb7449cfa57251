#include "core/net/quic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <ngtcp2/ngtcp2.h>

#include "core/net/crypto.hpp"
#include "tests/exitserver_h3/exit_server.hpp"

namespace nv::net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct Dialled {
  std::shared_ptr<QuicConnection> conn;
  Error err;
};

// Dials the server and runs the handshake on a fresh io_context.
template <class After>
void withConnection(asio::io_context& io, uint16_t port, QuicTlsSettings tls, QuicConfig cfg, After after) {
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    udp::socket sock(io, udp::endpoint(udp::v4(), 0));
    auto r = QuicConnection::dial(std::move(sock), udp::endpoint(asio::ip::make_address("127.0.0.1"), port), tls, cfg);
    if (!r) {
      Dialled failed{nullptr, r.err};
      co_await after(failed);
      co_return;
    }
    Error err = co_await r.value->handshake();
    Dialled done{r.value, err};
    co_await after(done);
    r.value->close(0);
  }, asio::detached);
  io.run();
}

QuicTlsSettings tlsFor(const testing::h3::ExitServerH3& srv) {
  QuicTlsSettings t;
  t.serverName = "exit.test";
  t.trustPEM = srv.pki().caPEM;
  t.alpn = {"h3"};
  return t;
}

class Quic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initCrypto(); }
};

TEST_F(Quic, HandshakeCarriesOurTransportSettings) {
  testing::h3::ExitServerH3 srv;
  asio::io_context io;
  bool ran = false;
  withConnection(io, srv.port(), tlsFor(srv), QuicConfig{}, [&](Dialled d) -> asio::awaitable<void> {
    ran = true;
    if (d.err) {
      ADD_FAILURE() << errorText(d.err);
      co_return;
    }
    EXPECT_EQ(d.conn->alpn(), "h3");
    auto peer = d.conn->peerParams();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    EXPECT_GT(peer->maxDatagramFrameSize, 0u);
    // A 1280-byte packet with its two varints fits at once: no PMTU discovery needed.
    EXPECT_GE(d.conn->maxDatagramPayload(), 1282u);
    auto a = d.conn->exportKeyingMaterial("EXPORTER-test", 32);
    EXPECT_TRUE(a && a->size() == 32u);
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Once confirmed, a key update; traffic still flows after it.
    for (int i = 0; i < 100 && d.conn->initiateKeyUpdate(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto sid = d.conn->openUni();
    EXPECT_TRUE(sid);
    if (!sid) co_return;
    EXPECT_EQ(d.conn->write(sid.value, std::vector<uint8_t>{0x21}), nullptr);
    t.expires_after(std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(d.conn->closed()) << errorText(d.conn->closedError());
  });
  EXPECT_TRUE(ran);
  ASSERT_TRUE(srv.waitIdle());
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].clientParams);
  const auto& p = *seen[0].clientParams;
  EXPECT_EQ(p.initialMaxStreamsBidi, 4u);
  EXPECT_EQ(p.initialMaxStreamsUni, 4u);
  EXPECT_EQ(p.initialMaxStreamDataBidiLocal, 32768u);
  EXPECT_EQ(p.initialMaxStreamDataBidiRemote, 32768u);
  EXPECT_EQ(p.initialMaxStreamDataUni, 32768u);
  EXPECT_EQ(p.initialMaxData, 131072u);
  EXPECT_EQ(p.maxIdleTimeout, std::chrono::seconds(45));
  EXPECT_GT(p.maxDatagramFrameSize, 0u);
  EXPECT_EQ(seen[0].serverName, "exit.test");
}

TEST_F(Quic, HandshakeFailuresSayWhoRefused) {
  struct Case {
    const char* name;
    std::string alpn;       // the server's only protocol
    bool otherRoot;         // client trusts an unrelated root
    bool remote;
    uint64_t code;
  };
  const Case cases[] = {
      {"unknown root", "h3", true, false, 0x100 + 48 /* unknown_ca */},
      {"no common ALPN", "h9", false, true, 0x100 + 120 /* no_application_protocol */},
  };
  for (const auto& c : cases) {
    testing::h3::ExitServerOptions o;
    o.alpn = c.alpn;
    testing::h3::ExitServerH3 srv(o);
    auto tls = tlsFor(srv);
    if (c.otherRoot) tls.trustPEM = srv.pki().otherCaPEM;
    asio::io_context io;
    withConnection(io, srv.port(), tls, QuicConfig{}, [&](Dialled d) -> asio::awaitable<void> {
      auto info = quicError(d.err);
      EXPECT_TRUE(info) << c.name << ": " << errorText(d.err);
      if (info) {
        EXPECT_EQ(info->remote, c.remote) << c.name;
        EXPECT_FALSE(info->application) << c.name;
        EXPECT_EQ(info->code, c.code) << c.name << ": " << errorText(d.err);
      }
      co_return;
    });
  }
}

TEST_F(Quic, UnansweredHandshakeTimesOut) {
  testing::h3::ExitServerH3 srv;
  testing::h3::ExitScript s;
  s.mode = testing::h3::ExitMode::silence;
  srv.setScript(s);
  QuicConfig cfg;
  cfg.handshakeIdleTimeout = std::chrono::milliseconds(300);
  asio::io_context io;
  withConnection(io, srv.port(), tlsFor(srv), cfg, [&](Dialled d) -> asio::awaitable<void> {
    EXPECT_TRUE(is(d.err, ErrQuicHandshakeTimeout)) << errorText(d.err);
    EXPECT_TRUE(hasKind(d.err, kindTimeout));
    co_return;
  });
}

TEST_F(Quic, ClosedPortIsRefused) {
  uint16_t port;
  {
    asio::io_context tmp;
    udp::socket s(tmp, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = s.local_endpoint().port();
  }
  QuicTlsSettings tls;
  tls.serverName = "exit.test";
  tls.alpn = {"h3"};
  asio::io_context io;
  withConnection(io, port, tls, QuicConfig{}, [&](Dialled d) -> asio::awaitable<void> {
    auto hit = find(d.err, [](const ErrorNode& n) { return n.code == std::errc::connection_refused; });
    EXPECT_TRUE(hit) << errorText(d.err);
    co_return;
  });
}

// The next packet the client sends, read off a plain socket standing in for the server
// (bounded by a generous real-time cap, not a timing check).
std::vector<uint8_t> nextFromClient(asio::io_context& io, udp::socket& server, udp::endpoint& from) {
  std::vector<uint8_t> buf(65536);
  server.non_blocking(true);
  for (int i = 0; i < 500; ++i) {
    boost::system::error_code ec;
    size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)};
    io.run_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::vector<uint8_t> cidOf(const ngtcp2_cid& c) { return {c.data, c.data + c.datalen}; }

// A Retry token is good only from the client it was given to, unaltered, and only with the
// key of the guard that made it.
TEST_F(Quic, RetryTokenValidation) {
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  QuicTlsSettings tls;
  tls.serverName = "exit.test";
  tls.alpn = {"h3"};
  auto conn = QuicConnection::dial(std::move(sock), server.local_endpoint(), tls, QuicConfig{});
  ASSERT_TRUE(conn) << errorText(conn.err);
  udp::endpoint from;
  auto first = nextFromClient(io, server, from);
  ASSERT_FALSE(first.empty());
  ngtcp2_pkt_hd hd1;
  ASSERT_EQ(ngtcp2_accept(&hd1, first.data(), first.size()), 0);

  QuicRetryGuard guard;
  auto retry = guard.inspect(first, from);
  ASSERT_EQ(retry.verdict, QuicRetryGuard::Verdict::retry);
  server.send_to(asio::buffer(retry.retryPacket), from);
  auto second = nextFromClient(io, server, from);
  ASSERT_FALSE(second.empty());
  ngtcp2_pkt_hd hd2;
  ASSERT_EQ(ngtcp2_accept(&hd2, second.data(), second.size()), 0);
  ASSERT_GT(hd2.token.len, 0u) << "the client did not take the Retry";

  auto ok = guard.inspect(second, from);
  ASSERT_EQ(ok.verdict, QuicRetryGuard::Verdict::accept);
  EXPECT_EQ(ok.proof.originalDcid, cidOf(hd1.dcid));
  EXPECT_EQ(ok.proof.retryScid, cidOf(hd2.dcid));
  EXPECT_NE(ok.proof.retryScid, ok.proof.originalDcid);

  auto tampered = second;
  tampered[static_cast<size_t>(hd2.token.base - second.data()) + hd2.token.len / 2] ^= 0x01;
  QuicRetryGuard other;
  struct Case {
    const char* name;
    const QuicRetryGuard& guard;
    std::vector<uint8_t> packet;
    udp::endpoint from;
  } cases[] = {
      {"another port", guard, second, udp::endpoint(from.address(), static_cast<uint16_t>(from.port() + 1))},
      {"another address", guard, second, udp::endpoint(asio::ip::make_address("127.0.0.2"), from.port())},
      {"altered token", guard, tampered, from},
      {"another guard's key", other, second, from},
      {"not an Initial", guard, std::vector<uint8_t>(64, 0x40), from},
  };
  for (auto& c : cases) EXPECT_EQ(c.guard.inspect(c.packet, c.from).verdict, QuicRetryGuard::Verdict::drop) << c.name;
  conn.value->close(0);
}

}  // namespace
}  // namespace nv::net
