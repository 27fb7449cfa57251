#include "core/net/quic.hpp"
#include "core/net/quic_retry.hpp"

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
#include "tests/support/udp_relay.hpp"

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

// Sleeps on the connection's executor.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Datagrams sent while every packet towards the client is lost fill the congestion window
// with packets whose acknowledgements never come; once the path is back the connection must
// find that out and carry datagrams again, and what could not wait was dropped and counted.
TEST_F(Quic, DatagramsFlowAgainAfterTheReturnPathIsBack) {
  testing::h3::ExitServerH3 srv;
  testing::UdpRelay relay(udp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
  uint16_t relayPort = static_cast<uint16_t>(std::stoi(relay.address().substr(relay.address().rfind(':') + 1)));
  asio::io_context io;
  withConnection(io, relayPort, tlsFor(srv), QuicConfig{}, [&](Dialled d) -> asio::awaitable<void> {
    if (d.err) {
      ADD_FAILURE() << errorText(d.err);
      co_return;
    }
    uint64_t back = 0;
    d.conn->onDatagram = [&](std::span<const uint8_t>) { ++back; };
    // A stream of a reserved type, which the server ignores, carries the guard bytes.
    auto guard = d.conn->openUni();
    EXPECT_TRUE(guard);
    if (!guard) co_return;
    EXPECT_EQ(d.conn->write(guard.value, std::vector<uint8_t>{0x21}), nullptr);
    d.conn->setDatagramGuard(guard.value, {0x00});
    // Quarter stream ID and context ID, then a payload the server sends back as it is.
    std::vector<uint8_t> datagram(1200, 0x5a);
    datagram[0] = 0;
    datagram[1] = 0;
    auto burst = [&] {
      for (int i = 0; i < 32; ++i) EXPECT_EQ(d.conn->sendDatagram(datagram), nullptr);
    };
    // Sends bursts until pred holds; false when the real-time cap ran out first.
    auto sendUntil = [&](std::function<bool()> pred, std::chrono::milliseconds cap) -> asio::awaitable<bool> {
      for (auto until = std::chrono::steady_clock::now() + cap; !pred();) {
        if (std::chrono::steady_clock::now() > until || d.conn->closed()) co_return false;
        burst();
        co_await pause(std::chrono::milliseconds(2));
      }
      co_return true;
    };
    EXPECT_TRUE(co_await sendUntil([&] { return back >= 100; }, std::chrono::seconds(10)));
    relay.blackout(testing::UdpRelay::Way::toClient, true);
    // Until the window is full and the queue behind it overflows, and a while longer.
    EXPECT_TRUE(co_await sendUntil([&] { return d.conn->datagramsDropped() > 0; }, std::chrono::seconds(10)));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    co_await sendUntil([&] { return std::chrono::steady_clock::now() > until; }, std::chrono::seconds(10));
    relay.blackout(testing::UdpRelay::Way::toClient, false);
    uint64_t before = back;
    EXPECT_TRUE(co_await sendUntil([&] { return back >= before + 100; }, std::chrono::seconds(10)))
        << "no datagram came back after the blackout";
    EXPECT_GT(d.conn->datagramsDropped(), 0u);
    EXPECT_FALSE(d.conn->closed()) << errorText(d.conn->closedError());
  });
}

// The handshake's time-out is an idle one: every flight of the server, each held back by the
// relay for less than the idle time-out, keeps it alive even when the whole takes longer; a
// server that falls silent half-way fails it once the idle time has passed; and the overall
// bound still ends a handshake that drags on.
TEST_F(Quic, HandshakeTimesOutOnlyWhenItHearsNothing) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds delay;  // of every packet towards the client
    bool silentAfterRetry;
    milliseconds idle, total;
    bool completes;
  };
  const Case cases[] = {
      {"slow flights", milliseconds(600), false, milliseconds(1000), std::chrono::seconds(12), true},
      {"silent after the Retry", milliseconds(0), true, milliseconds(600), std::chrono::seconds(12), false},
      {"slow flights beyond the bound", milliseconds(600), false, milliseconds(1000), milliseconds(900), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::h3::ExitServerOptions o;
    o.retry = true;
    testing::h3::ExitServerH3 srv(o);
    testing::UdpRelay relay(udp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
    std::atomic<int> toClient{0};
    relay.setRule([&](testing::UdpRelay::Way way, std::span<const uint8_t>) {
      testing::UdpRelay::Verdict v;
      if (way != testing::UdpRelay::Way::toClient) return v;
      v.drop = c.silentAfterRetry && toClient++ > 0;
      v.delay = c.delay;
      return v;
    });
    uint16_t port = static_cast<uint16_t>(std::stoi(relay.address().substr(relay.address().rfind(':') + 1)));
    QuicConfig cfg;
    cfg.handshakeIdleTimeout = c.idle;
    cfg.handshakeTimeout = c.total;
    asio::io_context io;
    auto began = std::chrono::steady_clock::now();
    withConnection(io, port, tlsFor(srv), cfg, [&](Dialled d) -> asio::awaitable<void> {
      auto took = std::chrono::steady_clock::now() - began;
      if (c.completes) {
        EXPECT_EQ(d.err, nullptr) << errorText(d.err);
        EXPECT_GT(took, c.idle) << "the handshake was not slower than its idle time-out";
      } else {
        EXPECT_TRUE(is(d.err, ErrQuicHandshakeTimeout)) << errorText(d.err);
      }
      co_return;
    });
    EXPECT_EQ(srv.retriesSent(), 1);
  }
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
