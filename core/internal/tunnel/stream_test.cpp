// The stream tunnel against a real TLS/HTTP/2 exit server on loopback.
#include "core/internal/tunnel/stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/checksum.hpp"
#include "core/internal/diagnostics/trace.hpp"
#include "core/internal/packet/packet.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/support/run.hpp"

namespace nv::tunnel {
namespace {

namespace asio = boost::asio;
using testing::h2::ExitScript;
using testing::h2::ExitServer;
using testing::h2::ExitServerOptions;

const std::string kToken = "3b241101-e2bb-4255-8caf-4136c566a962";

// Builds parameters that dial the given server successfully: its origin, a well-formed token and
// its own CA as the only root. Each test then changes just the fields it is about, so a refusal
// can be traced to that change. The dial closure holds its own copy of the address.
DialParams params(const ExitServer& srv) {
  DialParams p;
  p.origin = srv.origin();
  p.token = kToken;
  p.trustPEM = srv.caPEM();
  std::string addr = srv.address();
  // Like a literal dial address: whatever the origin names, connect to the server.
  p.dial = [addr](ContextPtr ctx, std::string, std::string) { return net::dialTCP(ctx, net::Dialer{}, addr); };
  return p;
}

// Reads a 16-bit value in network byte order, high byte first. There is no bounds check, so at + 1
// must lie inside the packet.
uint16_t get16(const Packet& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// Builds an IPv4 UDP datagram from port 5000 (0x1388) to port 53 with n counting bytes as data,
// including a correct UDP checksum. The UDP length covers its 8-byte header: n = 500 gives 508,
// stored as 0x01 0xFC. The fixed offsets below rely on an IPv4 header of 20 bytes without options.
Packet udp4(IPAddr src, IPAddr dst, size_t n) {
  Packet payload(8 + n);
  payload[0] = 0x13, payload[1] = 0x88, payload[2] = 0, payload[3] = 53;
  payload[4] = static_cast<uint8_t>(payload.size() >> 8), payload[5] = static_cast<uint8_t>(payload.size());
  for (size_t i = 8; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  Packet p = packet::Datagram(src, dst, 17, payload);
  // The UDP checksum also covers a pseudo-header: protocol 17, the UDP length and both addresses,
  // which are bytes 12 to 19 of the IPv4 header. Their sum seeds the checksum. The checksum field,
  // bytes 26 and 27 of the packet, must still be zero while it is computed.
  uint32_t s = 17 + static_cast<uint32_t>(payload.size());
  for (size_t i = 12; i < 20; i += 2) s += get16(p, i);
  uint16_t c = internetChecksum({p.data() + 20, p.size() - 20}, s);
  p[26] = static_cast<uint8_t>(c >> 8), p[27] = static_cast<uint8_t>(c);
  return p;
}

// Checks the IPv4 header checksum and the transport checksum by summing over data that already
// includes them: an intact block then yields 0. It takes the protocol from byte 9 and assumes a
// 20-byte header, so callers pass IPv4 packets only.
bool checksumsVerify(const Packet& p) {
  if (internetChecksum({p.data(), 20}) != 0) return false;
  uint32_t s = p[9] + static_cast<uint32_t>(p.size() - 20);
  for (size_t i = 12; i < 20; i += 2) s += get16(p, i);
  return internetChecksum({p.data() + 20, p.size() - 20}, s) == 0;
}

// The server reflects each packet with its addresses swapped, so every reply can be checked
// against what was sent. The same session then shows the exact request the client made and the
// errors after a close.
TEST(StreamTunnel, PacketsMakeTheRoundTrip) {
  ExitServer srv;
  const IPAddr me = IPAddr::v4(10, 0, 0, 2), them = IPAddr::v4(93, 184, 216, 34);
  nv::testing::run([&]() -> asio::awaitable<void> {
    std::string trace;
    auto p = params(srv);
    // The trace id is derived here from the client's TLS state and compared below with the one the
    // server recorded, which ties both records to the same connection.
    p.onTLS = [&](const net::TLSState& st) { trace = diagnostics::TraceID(&st); };
    auto s = co_await DialWithLease(Context::background(), std::move(p));
    EXPECT_FALSE(s.err) << errorText(s.err);
    // A failed check leaves through co_return because the ASSERT macros of GoogleTest use a plain
    // return, which a coroutine does not allow.
    if (s.err) co_return;
    auto stream = s.value;
    std::vector<Packet> sent;
    // The sizes cover an empty datagram, an odd length that makes the checksum handle a lone last
    // byte, and 1252 bytes, which with 28 bytes of headers make a 1280-byte packet.
    for (size_t n : {0, 1, 500, 1252}) sent.push_back(udp4(me, them, n));
    // Next header 59 means that nothing follows the IPv6 header, so there is no transport checksum
    // to verify and the 100 bytes are only compared.
    Packet v6 = packet::Datagram(*IPAddr::parse("fd00::2"), *IPAddr::parse("2001:db8::1"), 59, Packet(100, 9));
    sent.push_back(v6);
    // One byte short of the smallest IPv4 header, although its first byte announces version 4 with
    // a 20-byte header.
    Packet tiny(19, 0x45);
    EXPECT_EQ(co_await stream->WritePacket(tiny), ErrPacket);  // refused, stream unharmed
    for (auto& pk : sent) {
      // The write is given a copy, since the original is needed to check the reply.
      Packet copy = pk;
      Error err = co_await stream->WritePacket(std::move(copy));
      EXPECT_FALSE(err) << errorText(err);
    }
    // Replies are matched by index, so this also requires that the order of the packets is kept.
    // Swapping source and destination does not change a ones' complement sum, so the checksums
    // hold for the reply too.
    for (size_t i = 0; i < sent.size(); ++i) {
      auto r = co_await stream->ReadPacket();
      EXPECT_FALSE(r.err) << errorText(r.err);
      if (r.err) break;
      auto info = packet::Addresses(r.value);
      auto want = packet::Addresses(sent[i]);
      EXPECT_TRUE(info.valid);
      EXPECT_EQ(info.source, want.destination);
      EXPECT_EQ(info.destination, want.source);
      if (info.source.is4()) {
        EXPECT_TRUE(checksumsVerify(r.value));
      }
      // The comparison starts after the IP header, 20 bytes for IPv4 and 40 for IPv6, because the
      // swapped addresses make the headers differ.
      EXPECT_TRUE(std::equal(r.value.begin() + (info.source.is4() ? 20 : 40), r.value.end(),
                             sent[i].begin() + (info.source.is4() ? 20 : 40)));
    }
    EXPECT_EQ(trace.size(), 24u);
    stream->Close();
    EXPECT_EQ((co_await stream->ReadPacket()).err, ErrClosed);
    EXPECT_EQ(co_await stream->WritePacket(sent[0]), ErrClosed);
    auto seen = srv.seen();
    EXPECT_EQ(seen.size(), 1u);
    if (seen.empty()) co_return;
    EXPECT_EQ(seen[0].trace, trace);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/stream");
    EXPECT_EQ(seen[0].authority, "exit.test:" + std::to_string(srv.port()));
    // The whole list is compared, order included, so an added header fails the test. No version
    // header appears here because no lease was requested.
    testing::h2::HeaderList want = {{"authorization", "Bearer " + kToken},
                                {"content-type", "application/octet-stream"},
                                {"accept", "application/octet-stream"}};
    EXPECT_EQ(seen[0].headers, want);
  });
}

TEST(StreamTunnel, LeasedAddressIsSeenByTheServerOnly) {
  ExitServer srv;
  ExitScript script;
  script.lease = {"100.64.7.9", "100.64.0.1"};
  srv.setScript(script);
  const packet::IPv4Endpoints local{IPAddr::v4(10, 0, 0, 2), IPAddr::v4(10, 0, 0, 1)};
  nv::testing::run([&]() -> asio::awaitable<void> {
    AddressLease lease;
    auto p = params(srv);
    p.lease = &lease;
    auto s = co_await DialWithLease(Context::background(), std::move(p));
    EXPECT_FALSE(s.err) << errorText(s.err);
    if (s.err) co_return;
    EXPECT_EQ(lease.Address, IPAddr::v4(100, 64, 7, 9));
    EXPECT_EQ(lease.Gateway, IPAddr::v4(100, 64, 0, 1));
    const packet::IPv4Endpoints wire{lease.Address, lease.Gateway};
    Packet out = udp4(local.Host, IPAddr::v4(1, 1, 1, 1), 64);
    Packet original = out;
    // The last argument is true for packets leaving the device and false for those coming back,
    // where the two endpoint pairs also change places.
    EXPECT_TRUE(packet::TranslateIPv4(out, local, wire, true));
    EXPECT_FALSE(co_await s.value->WritePacket(out));
    auto r = co_await s.value->ReadPacket();
    EXPECT_FALSE(r.err);
    if (r.err) co_return;
    EXPECT_TRUE(packet::TranslateIPv4(r.value, wire, local, false));
    EXPECT_EQ(packet::Addresses(r.value).destination, local.Host);
    EXPECT_TRUE(checksumsVerify(r.value));
    auto seen = srv.seen();
    EXPECT_EQ(seen.at(0).packets.size(), 1u);
    EXPECT_EQ(packet::Addresses(seen[0].packets.at(0)).source, lease.Address);
    EXPECT_TRUE(checksumsVerify(seen[0].packets[0]));
    // Asking for a lease adds exactly one header, at the end of the usual ones.
    EXPECT_EQ(testing::h2::HeaderList(seen[0].headers.end() - 1, seen[0].headers.end()),
              (testing::h2::HeaderList{{"x-neravel-version", "2"}}));
  });
}

// With a matching config the handshake must report ECH accepted on both sides. The second dial
// offers that config to a server without ECH and must fail with ErrECHRejected instead of going on
// without it.
TEST(StreamTunnel, ECHAcceptedAndRequired) {
  ExitServerOptions eo;
  eo.ech = true;
  ExitServer echServer(eo);
  ExitServer plain;
  nv::testing::run([&]() -> asio::awaitable<void> {
    bool accepted = false;
    auto p = params(echServer);
    p.echConfigList = echServer.echConfigList();
    p.onTLS = [&](const net::TLSState& st) { accepted = st.echAccepted(); };
    auto s = co_await DialWithLease(Context::background(), std::move(p));
    EXPECT_FALSE(s.err) << errorText(s.err);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(echServer.seen().at(0).echAccepted);
    if (s.value) s.value->Close();

    auto q = params(plain);
    q.echConfigList = echServer.echConfigList();
    auto r = co_await DialWithLease(Context::background(), std::move(q));
    EXPECT_TRUE(is(r.err, ErrECHRejected)) << errorText(r.err);
  });
}

// An untrusted certificate and a server without HTTP/2 are told apart by error kind: the first is
// ErrCertificate and must not also count as ErrPolicy.
TEST(StreamTunnel, RefusedConnections) {
  ExitServer srv;
  ExitServerOptions h1;
  h1.http2 = false;
  ExitServer http1(h1);
  nv::testing::run([&]() -> asio::awaitable<void> {
    auto p = params(srv);
    p.trustPEM = ExitServer::unrelatedCA();
    auto r = co_await DialWithLease(Context::background(), std::move(p));
    EXPECT_TRUE(is(r.err, ErrCertificate)) << errorText(r.err);
    EXPECT_FALSE(is(r.err, ErrPolicy));

    auto q = co_await DialWithLease(Context::background(), params(http1));
    EXPECT_TRUE(is(q.err, ErrPolicy));
    EXPECT_EQ(errorText(q.err), "session policy rejected: HTTP/2 negotiation required");
    // The missing HTTP/2 is noticed before a request goes out, so the server has recorded none.
    EXPECT_TRUE(http1.seen().empty());
  });
}

TEST(StreamTunnel, RefusedResponses) {
  // One scripted answer and the error it must produce. The field lease says whether the client
  // asks for a lease, leased is what the server grants, and wantStatus is empty where the error
  // carries no HTTP status.
  struct Case {
    int status;
    bool contentType;
    testing::h2::HeaderList headers;
    bool lease;
    std::optional<std::pair<std::string, std::string>> leased;
    std::string text;
    std::optional<int> wantStatus;
  };
  // The 403 and 404 rows count as policy refusals, while 429 and 503 are temporary. A 200 is still
  // refused for a content type with a parameter or for a content encoding. The lease rows grant an
  // address equal to its gateway, an IPv4-mapped IPv6 address, and nothing at all.
  std::vector<Case> cases = {
      {403, true, {}, false, {}, "session policy rejected: admission denied (HTTP 403)", 403},
      {404, true, {}, false, {}, "session policy rejected: admission denied (HTTP 404)", 404},
      {429, true, {}, false, {}, "exit temporarily unavailable (HTTP 429)", 429},
      {503, true, {}, false, {}, "exit temporarily unavailable (HTTP 503)", 503},
      {200, false, {{"content-type", "application/octet-stream; x=1"}}, false, {},
       "session policy rejected: incompatible tunnel response (HTTP 200)", 200},
      {200, true, {{"content-encoding", "gzip"}}, false, {},
       "session policy rejected: incompatible tunnel response (HTTP 200)", 200},
      {200, true, {}, true, std::make_pair("100.64.0.1", "100.64.0.1"),
       "session policy rejected: invalid v2 address lease", std::nullopt},
      {200, true, {}, true, std::make_pair("::ffff:100.64.7.9", "100.64.0.1"),
       "session policy rejected: invalid v2 address lease", std::nullopt},
      {200, true, {}, true, std::nullopt, "session policy rejected: invalid v2 address lease", std::nullopt},
  };
  ExitServer srv;
  nv::testing::run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      ExitScript s;
      s.status = c.status;
      s.contentType = c.contentType;
      s.headers = c.headers;
      s.lease = c.leased;
      srv.setScript(s);
      AddressLease lease;
      auto p = params(srv);
      if (c.lease) p.lease = &lease;
      auto r = co_await DialWithLease(Context::background(), std::move(p));
      EXPECT_EQ(errorText(r.err), c.text);
      EXPECT_EQ(httpStatus(r.err), c.wantStatus);
      // A refused response must leave the caller's record unfilled, so each case starts with a
      // fresh one.
      EXPECT_FALSE(lease.Address.valid());
    }
  });
}

TEST(StreamTunnel, RefusalsBeforeAnyConnection) {
  ExitServer srv;
  nv::testing::run([&]() -> asio::awaitable<void> {
    std::string port = std::to_string(srv.port());
    // Each row spoils either the token or the origin, never both, so the expected message follows
    // from the token alone. Even an empty query or an empty fragment makes an origin invalid.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"not-a-token", "https://exit.test"},
        {kToken, "http://exit.test"},
        {kToken, "https://exit.test/v1"},
        {kToken, "https://exit.test?"},
        {kToken, "https://exit.test/#"},
        {kToken, "https://user@exit.test"},
        {kToken, "https://"},
    };
    for (const auto& [token, origin] : cases) {
      auto p = params(srv);
      p.token = token;
      p.origin = origin;
      auto r = co_await DialWithLease(Context::background(), std::move(p));
      EXPECT_TRUE(is(r.err, ErrPolicy)) << origin;
      EXPECT_EQ(errorText(r.err), token == kToken ? "session policy rejected: expected an HTTPS origin"
                                                   : "session policy rejected: invalid peer token");
    }
    // This must be checked before the valid dial below, which does connect.
    EXPECT_EQ(srv.connections(), 0u);
    auto p = params(srv);
    // An upper-case scheme, an explicit port and a single trailing slash are accepted.
    p.origin = "HTTPS://exit.test:" + port + "/";
    auto ok = co_await DialWithLease(Context::background(), std::move(p));
    EXPECT_FALSE(ok.err) << errorText(ok.err);
  });
}

// Two silences are told apart. A server that never answers runs into the headers timer and fails
// the dial with ErrDeadlineExceeded. One that falls silent after its headers lets the dial
// succeed, and the read fails after about 200 ms: 100 ms idle, then 100 ms waiting for the ping's
// answer.
TEST(StreamTunnel, Timers) {
  ExitServer srv;
  nv::testing::run([&]() -> asio::awaitable<void> {
    ExitScript silent;
    silent.answer = false;
    srv.setScript(silent);
    auto p = params(srv);
    p.timeouts.headers = 200ms;
    auto r = co_await DialWithLease(Context::background(), std::move(p));
    EXPECT_EQ(r.err, ErrDeadlineExceeded);

    ExitScript mute;
    mute.silentAfterHeaders = true;
    srv.setScript(mute);
    auto q = params(srv);
    q.timeouts.pingIdle = 100ms;
    q.timeouts.pingTimeout = 100ms;
    auto s = co_await DialWithLease(Context::background(), std::move(q));
    EXPECT_FALSE(s.err) << errorText(s.err);
    if (s.err) co_return;
    auto rd = co_await s.value->ReadPacket();
    EXPECT_TRUE(hasKind(rd.err, kindTimeout)) << errorText(rd.err);
  });
}

// A server that stops reading: writes must stop at flow control or at the socket, never
// pile up in memory, and the session must end with a time-out.
TEST(StreamTunnel, BackPressureAndStalls) {
  struct Case {
    int32_t window;  // the server's flow-control window
    bool writeStall;
    std::string text;
  } cases[] = {
      {1 << 20, false, "http2: client connection lost"},              // the window closes
      {1 << 30, true, "http2: timeout writing to the connection"},  // the socket fills up
  };
  for (const auto& c : cases) {
    ExitServerOptions o;
    o.window = c.window;
    ExitServer srv(o);
    ExitScript mute;
    mute.silentAfterHeaders = true;
    srv.setScript(mute);
    nv::testing::run([&]() -> asio::awaitable<void> {
      auto p = params(srv);
      // Only the timers under test are shortened. The others keep defaults of 30 seconds or more,
      // so they cannot fire first and change the expected error.
      if (c.writeStall) {
        p.timeouts.writeStall = 300ms;
      } else {
        p.timeouts.pingIdle = 300ms;
        p.timeouts.pingTimeout = 300ms;
      }
      auto s = co_await DialWithLease(Context::background(), std::move(p));
      EXPECT_FALSE(s.err) << errorText(s.err);
      if (s.err) co_return;
      const Packet pkt = udp4(IPAddr::v4(10, 0, 0, 2), IPAddr::v4(1, 1, 1, 1), 1252);
      // 256 MiB divided by 1280-byte packets gives 209715 writes. Reaching that count would mean
      // the packets were being buffered without limit.
      const size_t total = (256u << 20) / pkt.size();  // far beyond any window and socket buffer
      size_t written = 0;
      Error err;
      while (written < total) {
        Packet copy = pkt;
        err = co_await s.value->WritePacket(std::move(copy));
        if (err) break;
        ++written;
      }
      EXPECT_LT(written, total);
      EXPECT_TRUE(hasKind(err, kindTimeout)) << errorText(err);
      EXPECT_EQ(errorText(err), c.text);
      EXPECT_EQ(co_await s.value->WritePacket(pkt), err);  // sticky
    });
  }
}

// A single header value of 17000 bytes is enough to pass the limit of 16384, and the dial fails
// before a stream is returned.
TEST(StreamTunnel, ResponseHeadersAreLimited) {
  ExitServer srv;
  ExitScript big;
  big.headers = {{"x-padding", std::string(17000, 'a')}};
  srv.setScript(big);
  nv::testing::run([&]() -> asio::awaitable<void> {
    auto r = co_await DialWithLease(Context::background(), params(srv));
    EXPECT_EQ(errorText(r.err), "net/http: server response headers exceeded 16384 bytes; aborted");
  });
}

TEST(StreamTunnel, MalformedBodiesEndTheReadSide) {
  ExitServer srv;
  Packet good = udp4(IPAddr::v4(8, 8, 8, 8), IPAddr::v4(10, 0, 0, 2), 4);
  // A frame is a two-byte big-endian length followed by the packet. Here the packet has 20 + 8 + 4
  // = 32 bytes, so the frame starts with 0x00 0x20 and is 34 bytes long.
  std::vector<uint8_t> frame{static_cast<uint8_t>(good.size() >> 8), static_cast<uint8_t>(good.size())};
  frame.insert(frame.end(), good.begin(), good.end());
  struct Case {
    std::vector<uint8_t> body;
    bool end;
    Error want;
  };
  std::vector<uint8_t> shortLen = frame;
  // Announces and delivers 19 bytes, so the frame is complete but too short for an IPv4 header.
  shortLen.insert(shortLen.end(), {0, 19});
  shortLen.resize(shortLen.size() + 19);
  std::vector<uint8_t> garbage = frame;
  garbage.insert(garbage.end(), {0, 24});
  // The length of 24 is plausible, but the first byte 0x99 gives IP version 9.
  garbage.resize(garbage.size() + 24, 0x99);
  std::vector<uint8_t> truncated = frame;
  // Ten bytes of a second frame are its length and only 8 of the 32 packet bytes. A body ending
  // there is ErrUnexpectedEOF, while one ending between frames is a plain ErrEOF.
  truncated.insert(truncated.end(), frame.begin(), frame.begin() + 10);
  // For the two bad packets the body is left open, so the error has to come from their contents
  // and not from the end of the stream.
  std::vector<Case> cases = {{shortLen, false, ErrPacket}, {garbage, false, ErrPacket},
                             {truncated, true, net::ErrUnexpectedEOF}, {frame, true, net::ErrEOF}};
  nv::testing::run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      ExitScript s;
      s.body = c.body;
      s.endAfterBody = c.end;
      s.reflect = false;
      srv.setScript(s);
      auto st = co_await DialWithLease(Context::background(), params(srv));
      EXPECT_FALSE(st.err);
      if (st.err) co_return;
      // The valid packet ahead of the fault must still be delivered.
      auto first = co_await st.value->ReadPacket();
      EXPECT_FALSE(first.err);
      EXPECT_EQ(first.value, good);
      EXPECT_EQ((co_await st.value->ReadPacket()).err, c.want);
      EXPECT_EQ((co_await st.value->ReadPacket()).err, c.want);  // sticky
      st.value->Close();
    }
  });
}

TEST(StreamTunnel, ContextEndClosesTheStream) {
  ExitServer srv;
  nv::testing::run([&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto s = co_await DialWithLease(ctx, params(srv));
    EXPECT_FALSE(s.err);
    if (s.err) co_return;
    // The timer runs on the coroutine's own executor, so it can fire only because the pending read
    // suspends and does not block the thread.
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    t.async_wait([c = cancel](boost::system::error_code) { c(); });
    auto r = co_await s.value->ReadPacket();  // blocked until the cancel
    // The interrupted read may report any error, but later reads must report ErrClosed.
    EXPECT_TRUE(r.err);
    EXPECT_EQ((co_await s.value->ReadPacket()).err, ErrClosed);
  });
}

TEST(StreamTunnel, CloseFromAnotherThreadWakesBlockedCalls) {
  ExitServer srv;
  ExitScript quiet;
  quiet.reflect = false;
  srv.setScript(quiet);
  nv::testing::run([&]() -> asio::awaitable<void> {
    auto s = co_await DialWithLease(Context::background(), params(srv));
    EXPECT_FALSE(s.err);
    if (s.err) co_return;
    // A real thread makes Close run outside the executor while a read is pending. The thread holds
    // its own reference to the stream.
    std::thread closer([st = s.value] {
      std::this_thread::sleep_for(50ms);
      st->Close();
    });
    auto r = co_await s.value->ReadPacket();  // nothing comes back: blocked until the close
    // The thread must be joined before its object is destroyed, or the program terminates.
    closer.join();
    EXPECT_EQ(r.err, ErrClosed);
    EXPECT_EQ(s.value->Close(), nullptr);  // idempotent
  });
}

}  // namespace
}  // namespace nv::tunnel
