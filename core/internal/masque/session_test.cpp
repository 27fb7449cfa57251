// CONNECT-IP sessions against the test exit server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/internal/masque/open.hpp"
#include "core/net/crypto.hpp"
#include "tests/exitserver_h3/exit_server.hpp"
#include "tests/support/run.hpp"

namespace nv::masque {
namespace {

namespace asio = boost::asio;
using testing::h3::ExitMode;
using testing::h3::ExitScript;
using testing::h3::ExitServerH3;

const char* kToken = "3f1c2a4e-8b7d-4e2f-9a6b-1c2d3e4f5a6b";

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// Only the IPv4 header is real; the bytes after it are filler, with no UDP header among them. The
// default gives 28 bytes, and a payload of 1252 gives 1272.
std::vector<uint8_t> udp4(const char* src, const char* dst, size_t payload = 8) {
  std::vector<uint8_t> p(20 + payload, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  // The total length must equal the vector's size or packetAddresses refuses the packet. For 1272
  // bytes the two halves are 0x04 and 0xf8.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = p[5] = p[6] = p[7] = 0;
  // One more than the TTL wanted, because forward takes one off while it replaces the filler in
  // the checksum field.
  p[8] = 65;
  p[9] = 17;
  auto s = ip(src).bytes4(), d = ip(dst).bytes4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  forward(p);  // checksum; TTL 64
  return p;
}

// A 40-byte header and 8 filler bytes, hence the payload length of 8. IPv6 has no header checksum,
// so forward is not needed and the hop limit is written directly as 64.
std::vector<uint8_t> udp6(const char* src, const char* dst) {
  std::vector<uint8_t> p(48, 0xcd);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = 0;
  p[5] = 8;
  p[6] = 17;
  p[7] = 64;
  auto s = ip(src).bytes16(), d = ip(dst).bytes16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return p;
}

// Each test gets its own server, TLS settings and script. SetUp trusts the server's CA and assigns
// one address per IP family; a test that edits script afterwards passes it to setScript again.
class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { net::initCrypto(); }

  void SetUp() override {
    tls.trustPEM = srv.pki().caPEM;
    script.assign = {ip("10.0.0.2"), ip("fd00::2")};
    srv.setScript(script);
  }

  // The request keeps a pointer to the fixture's tls, so a test that swaps in other settings must
  // keep them alive until open has finished. A probe carries neither a token nor addresses.
  OpenRequest request(bool probe = false) {
    OpenRequest r;
    r.probe = probe;
    r.origin = "https://exit.test";
    r.token = probe ? "" : kToken;
    r.dialAddress = srv.dialAddress();
    r.tls = &tls;
    if (!probe) r.assigned = script.assign;
    // Both limits come down from seconds to 400 ms, so the cases that wait for a server that stays
    // quiet end quickly.
    r.timing.settingsDeadline = std::chrono::milliseconds(400);
    r.timing.handshakeIdleTimeout = std::chrono::milliseconds(400);
    return r;
  }

  template <class Body>
  void run(Body body) {
    nv::testing::run(std::move(body));
  }

  // Runs one open to its end and returns only the error. A session that did open is closed here. A
  // successful probe has no session, so null means success in both modes.
  Error openError(OpenRequest r) {
    Error out;
    run([&]() -> asio::awaitable<void> {
      auto s = co_await open(r);
      out = s.err;
      if (s.value) s.value->Close();
      if (!s.err && !s.value) out = nullptr;
    });
    return out;
  }

  ExitServerH3 srv;
  net::QuicTlsSettings tls;
  ExitScript script;
};

TEST_F(Session, PacketsMakeTheRoundTripAsDatagrams) {
  std::optional<TLSState> tlsState;
  run([&]() -> asio::awaitable<void> {
    auto r = request();
    // The state is copied out of the callback because it is examined later, both inside the
    // coroutine and after it has ended.
    r.onTLS = [&](const TLSState& s) { tlsState = s; };
    auto s = co_await open(r);
    EXPECT_EQ(s.err, nullptr) << errorText(s.err);
    // The fatal ASSERT macros use a plain return, which a coroutine does not allow, so a failed
    // open is reported with EXPECT and left through co_return.
    if (!s.value) co_return;
    auto session = s.value;
    for (auto packet : {udp4("10.0.0.2", "192.0.2.9", 1252), udp6("fd00::2", "2001:db8::9")}) {
      auto sent = packet;
      EXPECT_EQ(co_await session->WritePacket(packet), nullptr);
      // The hop limit must be lowered in a copy, since the caller may still need its packet as it
      // was.
      EXPECT_EQ(packet, sent) << "caller's buffer changed";
      auto back = co_await session->ReadPacket();
      EXPECT_EQ(back.err, nullptr) << errorText(back.err);
      // Leaves the loop but not the coroutine, so the session is still closed further down.
      if (back.err) break;
      // Reflected: addresses swapped, one hop spent on our side.
      auto a = packetAddresses(back.value);
      auto b = packetAddresses(sent);
      EXPECT_EQ(a.src, b.dst);
      EXPECT_EQ(a.dst, b.src);
      EXPECT_EQ(back.value.size(), sent.size());
      if ((sent[0] >> 4) == 4) {
        // The packet was built with a TTL of 64 and lost one hop when it was written; the
        // reflection is expected to take no more.
        EXPECT_EQ(back.value[8], 63);
        EXPECT_TRUE(ipv4ChecksumOK(back.value));
      } else {
        EXPECT_EQ(back.value[7], 63);
      }
    }
    // Not ours to send, too large, or out of hops: nothing leaves.
    EXPECT_EQ(co_await session->WritePacket(udp4("10.0.0.7", "192.0.2.9")), nullptr);
    // 20 + 1261 = 1281 bytes, one above kPacketLimit. Size is reported as an error, while a
    // foreign source or a spent hop limit drops the packet quietly and gives null.
    EXPECT_EQ(co_await session->WritePacket(udp4("10.0.0.2", "192.0.2.9", 1261)), core::ErrPacketTooLarge);
    auto one = udp4("10.0.0.2", "192.0.2.9");
    one[8] = 1;
    EXPECT_EQ(co_await session->WritePacket(one), nullptr);
    EXPECT_TRUE(tlsState && tlsState->exportKeyingMaterial("OPGLMBBX-Fciykip-Bpscxyzhvnm-n5", 32));
    session->Close();
    // Closing twice must be harmless, and a read after that must report cancellation.
    session->Close();
    EXPECT_TRUE(is((co_await session->ReadPacket()).err, ErrCanceled));
  });
  // The server's records are examined only once it is idle, so that the counts below are final.
  ASSERT_TRUE(srv.waitIdle());
  // Five packets were written, but the foreign source, the oversized one and the one with TTL 1
  // must not have reached the server.
  EXPECT_EQ(srv.reflected(), 2u);
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The headers are compared as an ordered list, so their order matters as well as their values.
  const std::vector<std::pair<std::string, std::string>> want = {
      {":method", "CONNECT"},     {":protocol", "connect-ip"},
      {":scheme", "https"},       {":authority", "exit.test"},
      {":path", "/.well-known/masque/ip/*/*/"},
      {"capsule-protocol", "?1"}, {"authorization", std::string("Bearer ") + kToken}};
  EXPECT_EQ(seen[0].headers, want);
  EXPECT_EQ(net::h3::settingValue(seen[0].clientSettings, net::h3::kSettingH3Datagram), 1u);
  // Extended CONNECT is announced by the server, not the client, so the client's settings must
  // leave it out while still offering datagrams.
  EXPECT_FALSE(net::h3::settingValue(seen[0].clientSettings, net::h3::kSettingEnableConnectProtocol));
  EXPECT_EQ(seen[0].serverName, "exit.test");
  ASSERT_TRUE(tlsState);
  EXPECT_EQ(tlsState->alpn, "h3");
}

TEST_F(Session, ProbeProvesReadinessWithoutARequest) {
  EXPECT_EQ(openError(request(true)), nullptr);
  ASSERT_TRUE(srv.waitIdle());
  EXPECT_EQ(srv.seen().size(), 1u);  // one handshake
  // The probe is satisfied by the handshake and the server's settings, so no CONNECT request may
  // have been sent.
  EXPECT_EQ(srv.requests(), 0);
}

TEST_F(Session, LeasedAddressBecomesTheProfile) {
  script.leaseAddress = "10.9.0.5";
  script.leaseGateway = "10.9.0.1";
  script.assign = {ip("10.9.0.5")};
  srv.setScript(script);
  AddressLease lease;
  run([&]() -> asio::awaitable<void> {
    auto r = request();
    // Deliberately not the address the server leases, so the test can tell which of the two ends
    // up in the profile.
    r.assigned = {ip("10.0.0.2")};
    r.lease = &lease;
    auto s = co_await open(r);
    EXPECT_EQ(s.err, nullptr) << errorText(s.err);
    if (!s.value) co_return;
    EXPECT_EQ(co_await s.value->WritePacket(udp4("10.9.0.5", "192.0.2.9")), nullptr);
    // WritePacket also returns null for a packet it drops, so only the reflected packet proves
    // that the leased address passed the filter.
    auto back = co_await s.value->ReadPacket();
    EXPECT_EQ(back.err, nullptr);
    s.value->Close();
  });
  EXPECT_EQ(lease.Address, ip("10.9.0.5"));
  EXPECT_EQ(lease.Gateway, ip("10.9.0.1"));
  ASSERT_TRUE(srv.waitIdle());
  auto h = srv.seen().at(0).headers;
  // The additional header must come last, after the ordinary ones.
  EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"x-neravel-version", "2"}));
}

TEST_F(Session, ServerMisbehaviourGivesItsError) {
  struct Case {
    const char* name;
    ExitMode mode;
    std::optional<std::vector<std::vector<uint8_t>>> capsules;
    bool probe;
    std::function<void(const Error&)> check;
  };
  // Builds a check for errors caused by what the server answered. Such errors must count as policy
  // and must not be taken for a UDP path that does not work.
  auto policyText = [](const char* text) {
    return [text](const Error& e) {
      EXPECT_TRUE(is(e, ErrPolicy)) << errorText(e);
      EXPECT_NE(errorText(e).find(text), std::string::npos) << errorText(e);
      EXPECT_FALSE(is(e, ErrUDPPath));
    };
  };
  // Rows in normal mode misbehave only through their capsules: a forbidden type, a skipped one of
  // 8193 bytes, or 64 irrelevant ones in a row. Silence is the one row that must be classed as a
  // path error, because in it nothing comes back at all.
  const Case cases[] = {
      {"settings without extended CONNECT", ExitMode::noExtendedConnect, {}, false, policyText("incompatible HTTP/3 settings")},
      {"probe, settings without extended CONNECT", ExitMode::noExtendedConnect, {}, true, policyText("incompatible HTTP/3 settings")},
      {"no SETTINGS", ExitMode::noSettings, {}, false,
       [](const Error& e) {
         // The handshake did get through here, so a missing SETTINGS frame is a deadline error and
         // says nothing against the UDP path.
         EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << errorText(e);
         EXPECT_FALSE(is(e, ErrUDPPath));
       }},
      {"403", ExitMode::status403, {}, false,
       [](const Error& e) {
         EXPECT_TRUE(is(e, ErrAdmission)) << errorText(e);
         EXPECT_EQ(httpStatus(e), 403);
       }},
      {"capsule protocol ?0", ExitMode::capsuleFalse, {}, false,
       [](const Error& e) {
         // The status is kept in the error even though it is 200: the request was accepted, but
         // the response does not confirm the capsule protocol.
         EXPECT_EQ(httpStatus(e), 200);
         EXPECT_NE(errorText(e).find("incompatible tunnel response"), std::string::npos) << errorText(e);
       }},
      {"no capsule protocol", ExitMode::noCapsuleHeader, {}, false, [](const Error& e) { EXPECT_EQ(httpStatus(e), 200); }},
      {"address request first", ExitMode::normal, std::vector<std::vector<uint8_t>>{writeCapsule(kAddressRequest, {})}, false,
       [](const Error& e) { EXPECT_TRUE(is(e, errProfile)) << errorText(e); }},
      {"oversized skipped capsule", ExitMode::normal,
       std::vector<std::vector<uint8_t>>{writeCapsule(0x77, std::vector<uint8_t>(8193))}, false,
       [](const Error& e) { EXPECT_TRUE(is(e, errProfile)) << errorText(e); }},
      {"64 other capsules", ExitMode::normal, std::vector<std::vector<uint8_t>>(64, writeCapsule(0x77, {})), false,
       [](const Error& e) { EXPECT_TRUE(is(e, errProfile)) << errorText(e); }},
      {"silence", ExitMode::silence, {}, false,
       [](const Error& e) {
         EXPECT_TRUE(is(e, ErrUDPPath)) << errorText(e);
         EXPECT_FALSE(is(e, ErrPolicy));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a copy of the fixture's script, so the mode and capsules of one row do
    // not leak into the next.
    ExitScript s = script;
    s.mode = c.mode;
    s.initialCapsules = c.capsules;
    srv.setScript(s);
    Error err = openError(request(c.probe));
    // Stops the test when open succeeds, so that the row's check is not handed a null error.
    ASSERT_NE(err, nullptr);
    c.check(err);
  }
}

TEST_F(Session, TLSRefusalsAreNeverPathErrors) {
  net::QuicTlsSettings other = tls;
  // With a different CA the server's certificate cannot be verified. The server did answer, so the
  // error must carry both policy and certificate but not the path class.
  other.trustPEM = srv.pki().otherCaPEM;
  auto r = request();
  r.tls = &other;
  Error err = openError(r);
  EXPECT_TRUE(is(err, ErrPolicy)) << errorText(err);
  EXPECT_TRUE(is(err, ErrCertificate)) << errorText(err);
  EXPECT_FALSE(is(err, ErrUDPPath));

  // A configuration list the client cannot use: the handshake succeeds without ECH.
  net::QuicTlsSettings ech = tls;
  ech.echConfigList = testing::h3::unsupportedECHConfigList();
  // openError takes its request by value, so r is still intact after the first call and only the
  // TLS settings need replacing.
  r.tls = &ech;
  err = openError(r);
  EXPECT_TRUE(is(err, ErrPolicy));
  // ECH was asked for and not accepted, so the connection is refused even though the certificate
  // is good.
  EXPECT_NE(errorText(err).find("incompatible negotiated transport"), std::string::npos) << errorText(err);
}

TEST_F(Session, RefusedBeforeAnyPacket) {
  net::QuicTlsSettings named = tls;
  named.serverName = "other.test";
  net::QuicTlsSettings insecure = tls;
  insecure.insecureSkipVerify = true;
  struct Case {
    const char* name;
    std::function<void(OpenRequest&)> edit;
    const char* text;
  };
  // Each row spoils one field of an otherwise valid request, and the expected text tells which
  // check refused it.
  const Case cases[] = {
      {"http origin", [](OpenRequest& r) { r.origin = "http://exit.test"; }, "invalid CONNECT-IP profile"},
      {"origin with path", [](OpenRequest& r) { r.origin = "https://exit.test/x"; }, "invalid CONNECT-IP profile"},
      {"bare query", [](OpenRequest& r) { r.origin = "https://exit.test?"; }, "invalid CONNECT-IP profile"},
      {"fragment", [](OpenRequest& r) { r.origin = "https://exit.test#"; }, "invalid CONNECT-IP profile"},
      {"user info", [](OpenRequest& r) { r.origin = "https://u@exit.test"; }, "invalid CONNECT-IP profile"},
      {"no TLS settings", [](OpenRequest& r) { r.tls = nullptr; }, "invalid CONNECT-IP profile"},
      {"verification off", [&](OpenRequest& r) { r.tls = &insecure; }, "invalid CONNECT-IP profile"},
      {"bad token", [](OpenRequest& r) { r.token = "x"; }, "invalid CONNECT-IP profile"},
      {"no addresses", [](OpenRequest& r) { r.assigned.clear(); }, "invalid CONNECT-IP profile"},
      {"port 0", [](OpenRequest& r) { r.dialAddress = "127.0.0.1:0"; }, "literal UDP endpoint required"},
      {"unspecified", [](OpenRequest& r) { r.dialAddress = "0.0.0.0:443"; }, "literal UDP endpoint required"},
      {"multicast", [](OpenRequest& r) { r.dialAddress = "[ff02::1]:443"; }, "literal UDP endpoint required"},
      {"mapped", [](OpenRequest& r) { r.dialAddress = "[::ffff:127.0.0.1]:443"; }, "literal UDP endpoint required"},
      {"name", [](OpenRequest& r) { r.dialAddress = "exit.test:443"; }, "literal UDP endpoint required"},
      {"TLS name differs", [&](OpenRequest& r) { r.tls = &named; }, "TLS name must match origin"},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.edit(r);
    Error err = openError(r);
    EXPECT_TRUE(is(err, ErrPolicy)) << c.name;
    EXPECT_NE(errorText(err).find(c.text), std::string::npos) << c.name << ": " << errorText(err);
  }
  // Checked once for the whole table: none of the refused requests may have led to a handshake.
  EXPECT_TRUE(srv.seen().empty());
  // Only letter case differs: accepted, and the origin's host is what is sent.
  net::QuicTlsSettings upper = tls;
  // Host names compare without regard to case, so this must not be refused like other.test above.
  upper.serverName = "EXIT.test";
  auto r = request(true);
  r.tls = &upper;
  EXPECT_EQ(openError(r), nullptr);
}

// An exit server named by an IP literal: its certificate is checked for that address, as over
// TLS on TCP, and no SNI is sent; a certificate that does not cover the address is refused.
TEST_F(Session, IPLiteralOriginsAreVerifiedAsAddresses) {
  struct Case {
    const char* origin;
    bool ok;
  };
  const Case cases[] = {{"https://127.0.0.1", true}, {"https://[::1]", true}, {"https://127.0.0.2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = request(true);
    // Only the origin changes; the packets still go to the server's own dial address. The rows
    // therefore differ in the name that is verified, not in the route taken.
    r.origin = c.origin;
    Error err = openError(r);
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << errorText(err);
    } else {
      EXPECT_TRUE(is(err, ErrCertificate)) << errorText(err);
      EXPECT_TRUE(is(err, ErrPolicy));
    }
  }
  ASSERT_TRUE(srv.waitIdle());
  auto seen = srv.seen();
  // Three opens but two records: the connection refused for its certificate is not among them.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s.serverName, "") << "an address went into SNI";
}

TEST_F(Session, LaterAddressRequestEndsTheSession) {
  script.laterCapsules = {writeCapsule(kAddressRequest, {})};
  srv.setScript(script);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(request());
    EXPECT_EQ(s.err, nullptr) << errorText(s.err);
    if (!s.value) co_return;
    EXPECT_EQ(co_await s.value->WritePacket(udp4("10.0.0.2", "192.0.2.9")), nullptr);
    Error err;
    // The reflected packet may be read before the capsule takes effect, so reading goes on until
    // an error appears, ten times at most.
    for (int i = 0; i < 10 && !err; ++i) err = (co_await s.value->ReadPacket()).err;
    EXPECT_TRUE(is(err, errProfile)) << errorText(err);
    s.value->Close();
  });
}

TEST(SessionECH, AcceptedECHCarriesTheSession) {
  // The fixture's suite setup does not run for a plain TEST, so the crypto library is initialised
  // here.
  net::initCrypto();
  testing::h3::ExitServerOptions o;
  o.ech = true;
  // ECH is chosen when the server is constructed, which is why this test does not use the
  // fixture's ready-made server.
  ExitServerH3 srv(o);
  ExitScript script;
  script.assign = {ip("10.0.0.2")};
  srv.setScript(script);
  net::QuicTlsSettings tls;
  tls.trustPEM = srv.pki().caPEM;
  tls.echConfigList = srv.echConfigList();
  asio::io_context io;
  auto f = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    OpenRequest r;
    r.origin = "https://exit.test";
    r.token = kToken;
    r.dialAddress = srv.dialAddress();
    r.tls = &tls;
    r.assigned = script.assign;
    auto s = co_await open(r);
    EXPECT_EQ(s.err, nullptr) << errorText(s.err);
    if (s.value) s.value->Close();
  }, asio::use_future);
  // Runs the coroutine on this thread until no work is left. The locals it captured by reference
  // stay alive meanwhile, and get then rethrows an exception that escaped it.
  io.run();
  f.get();
  ASSERT_TRUE(srv.waitIdle());
  ASSERT_EQ(srv.seen().size(), 1u);
  // Taken from the server's record, so it shows that ECH was really accepted and not merely
  // offered.
  EXPECT_TRUE(srv.seen()[0].echAccepted);
}

// The server asks for address validation first: the client takes the Retry, sends its Initial
// again with the token, and the session then carries packets as usual.
TEST(SessionRetry, HandshakeCompletesAfterARetry) {
  net::initCrypto();
  testing::h3::ExitServerOptions o;
  o.retry = true;
  ExitServerH3 srv(o);
  ExitScript script;
  script.assign = {ip("10.0.0.2")};
  srv.setScript(script);
  net::QuicTlsSettings tls;
  tls.trustPEM = srv.pki().caPEM;
  asio::io_context io;
  auto f = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    OpenRequest r;
    r.origin = "https://exit.test";
    r.token = kToken;
    r.dialAddress = srv.dialAddress();
    r.tls = &tls;
    r.assigned = script.assign;
    auto s = co_await open(r);
    EXPECT_EQ(s.err, nullptr) << errorText(s.err);
    if (!s.value) co_return;
    auto session = s.value;
    auto packet = udp4("10.0.0.2", "192.0.2.9", 1252);
    EXPECT_EQ(co_await session->WritePacket(packet), nullptr);
    auto back = co_await session->ReadPacket();
    EXPECT_EQ(back.err, nullptr) << errorText(back.err);
    // EXPECT does not stop the coroutine, so the packet is examined only if the read succeeded.
    if (!back.err) {
      EXPECT_EQ(packetAddresses(back.value).dst, ip("10.0.0.2"));
    }
    session->Close();
  }, asio::use_future);
  io.run();
  f.get();
  ASSERT_TRUE(srv.waitIdle());
  // One Retry answered by one accepted token, and still a single CONNECT request: only the start
  // of the handshake was repeated.
  EXPECT_EQ(srv.retriesSent(), 1);
  EXPECT_EQ(srv.tokensAccepted(), 1);
  EXPECT_EQ(srv.reflected(), 1u);
  EXPECT_EQ(srv.requests(), 1);
}

}  // namespace
}  // namespace nv::masque
