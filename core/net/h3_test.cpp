// The HTTP/3 client against hostile answers of the test exit server on loopback: what it
// buffers stays within its flow-control windows, and protocol errors found inside QUIC's
// callbacks close the connection with their own codes.
#include "core/net/h3.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/net/crypto.hpp"
#include "core/net/varint.hpp"
#include "tests/exitserver_h3/exit_server.hpp"

namespace nv::net::h3 {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using testing::h3::ExitScript;
using testing::h3::ExitServerH3;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Opened {
  std::shared_ptr<Client> client;
  std::shared_ptr<RequestStream> stream;
  Result<Response> response = makeError("no response");
};

// A CONNECT-IP request on a fresh connection, up to its response (or its failure).
asio::awaitable<Opened> connectIP(const ExitServerH3& srv) {
  auto ex = co_await asio::this_coro::executor;
  QuicTlsSettings tls;
  tls.serverName = "exit.test";
  tls.trustPEM = srv.pki().caPEM;
  tls.alpn = {"h3"};
  udp::socket sock(ex, udp::endpoint(udp::v4(), 0));
  auto conn = QuicConnection::dial(std::move(sock), udp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()),
                                   tls, QuicConfig{});
  EXPECT_TRUE(conn) << errorText(conn.err);
  if (!conn) co_return Opened{};
  auto hs = co_await conn.value->handshake();
  EXPECT_EQ(hs, nullptr) << errorText(hs);
  auto client = Client::make(conn.value, ClientOptions{});
  EXPECT_TRUE(client) << errorText(client.err);
  if (!client) co_return Opened{};
  auto settings = co_await client.value->waitSettings(nullptr);
  EXPECT_EQ(settings, nullptr) << errorText(settings);
  auto rs = client.value->openRequest();
  EXPECT_TRUE(rs);
  if (!rs) co_return Opened{};
  EXPECT_EQ(rs.value->sendHeaders({{":method", "CONNECT"},
                                   {":protocol", "connect-ip"},
                                   {":scheme", "https"},
                                   {":authority", "exit.test"},
                                   {":path", "/.well-known/masque/ip/*/*/"},
                                   {"capsule-protocol", "?1"}}),
            nullptr);
  auto resp = co_await rs.value->readResponse(nullptr);
  co_return Opened{client.value, rs.value, std::move(resp)};
}

template <class Body>
void run(Body body) {
  asio::io_context io;
  auto f = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  f.get();
}

class H3Client : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initCrypto(); }
};

// A server that answers 200 and then sends one DATA frame of 64 MiB: while nothing reads the
// body, what the client holds stays within the stream's window (64 KiB at most) plus one
// piece, and the server can hand QUIC no more than the windows allow; as the body is read
// the server is given credit again and the bytes flow.
TEST_F(H3Client, UnreadBodyStaysWithinTheWindow) {
  ExitServerH3 srv;
  ExitScript flood;
  flood.floodBody = 64u << 20;
  srv.setScript(flood);
  run([&]() -> asio::awaitable<void> {
    auto o = co_await connectIP(srv);
    if (!o.stream) co_return;
    EXPECT_TRUE(o.response && o.response.value.status == 200) << errorText(o.response.err);
    co_await pause(500ms);
    constexpr size_t kWindow = 65536, kSlack = 16384;
    EXPECT_LE(o.stream->buffered(), kWindow + kSlack);
    EXPECT_GT(o.stream->buffered(), 0u);
    // The server's queue of a few pieces, its connection window and what is in flight.
    uint64_t before = srv.flooded();
    EXPECT_LT(before, 4u << 20) << "the server was never held back";
    size_t read = 0, most = 0;
    while (read < (4u << 20)) {
      auto piece = co_await o.stream->readData(nullptr);
      EXPECT_TRUE(piece) << errorText(piece.err);
      if (!piece) break;
      read += piece.value.size();
      most = std::max(most, o.stream->buffered());
    }
    EXPECT_LE(most, kWindow + kSlack);
    EXPECT_GT(srv.flooded(), before + (3u << 20));
    o.client->connection()->close(0);
  });
}

// Datagrams of one request waiting for their reader are bounded by the bytes a flow-control
// window holds, not by their count: a burst of many small ones is kept whole while nothing
// reads; a flood of large ones stops at the bound (the rest dropped, as a network would), and
// the connection and later datagrams carry on.
TEST_F(H3Client, WaitingDatagramsAreBoundedByBytes) {
  testing::h3::ExitServerOptions opts;
  opts.forward = [](std::span<const uint8_t>) {};
  ExitServerH3 srv(opts);
  run([&]() -> asio::awaitable<void> {
    auto o = co_await connectIP(srv);
    if (!o.stream) co_return;
    EXPECT_TRUE(o.response && o.response.value.status == 200) << errorText(o.response.err);
    auto burst = [&](size_t count, size_t bytes, uint8_t tag) {
      std::vector<std::vector<uint8_t>> ps(count, std::vector<uint8_t>(bytes, tag));
      srv.inject(std::move(ps));
    };
    // Everything that is there, then nothing more for a while.
    auto drain = [&]() -> asio::awaitable<std::vector<size_t>> {
      std::vector<size_t> sizes;
      for (;;) {
        auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
        auto d = co_await o.stream->receiveDatagram(ctx);
        cancel();
        if (!d) break;
        sizes.push_back(d.value.size());
      }
      co_return sizes;
    };
    const size_t small = 400;  // more than the 256 datagrams a count would have allowed
    for (size_t sent = 0; sent < small; sent += 100) {
      burst(100, 80, 1);
      co_await pause(30ms);
    }
    co_await pause(300ms);
    auto got = co_await drain();
    EXPECT_EQ(got.size(), small) << "small datagrams waiting for their reader were dropped";

    const size_t window = QuicConfig{}.maxConnWindow, large = 1100;
    for (int i = 0; i < 8; ++i) {
      burst(60, large, 2);
      co_await pause(20ms);
    }
    co_await pause(300ms);
    got = co_await drain();
    size_t bytes = 0;
    for (size_t n : got) bytes += n;
    EXPECT_LE(bytes, window + large) << "more waited than the bound";
    EXPECT_GE(bytes, window / 2) << "the queue took far less than its bound";
    burst(1, 200, 3);
    got = co_await drain();
    EXPECT_EQ(got.size(), 1u) << "the connection stopped carrying datagrams";
    o.client->connection()->close(0);
  });
}

// Protocol errors the client finds while QUIC hands it data: the connection is closed with
// the error's code, and the CONNECTION_CLOSE reaches the server.
TEST_F(H3Client, ProtocolErrorsInCallbacksCloseWithTheirCodes) {
  auto quarter = [](uint64_t id) {
    std::vector<uint8_t> d;
    appendVarint(d, id);
    d.push_back(0);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> control;
    std::optional<std::vector<uint8_t>> datagram;
    uint64_t code;
  };
  const Case cases[] = {
      {"second SETTINGS", writeSettings({}), std::nullopt, kH3FrameUnexpected},
      {"DATA on the control stream", writeFrame(kFrameData, std::vector<uint8_t>(3)), std::nullopt, kH3FrameUnexpected},
      {"malformed GOAWAY", writeFrame(kFrameGoaway, std::vector<uint8_t>{0x40}), std::nullopt, kH3FrameError},
      {"datagram quarter stream ID beyond 2^60", {}, quarter(uint64_t(1) << 61), kH3DatagramError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExitServerH3 srv;
    ExitScript s;
    s.controlAfterAnswer = c.control;
    s.datagramAfterAnswer = c.datagram;
    srv.setScript(s);
    Error closed;
    run([&]() -> asio::awaitable<void> {
      auto o = co_await connectIP(srv);
      if (!o.client) co_return;
      for (int i = 0; i < 200 && !o.client->connection()->closed(); ++i) co_await pause(10ms);
      closed = o.client->connection()->closedError();
      o.client->connection()->close(0);
    });
    auto info = quicError(closed);
    ASSERT_TRUE(info) << errorText(closed);
    EXPECT_TRUE(info->application);
    EXPECT_FALSE(info->remote);
    EXPECT_EQ(info->code, c.code) << errorText(closed);
    ASSERT_TRUE(srv.waitIdle());
    EXPECT_EQ(srv.peerCloseCodes(), std::vector<uint64_t>{c.code});
  }
}

}  // namespace
}  // namespace nv::net::h3
