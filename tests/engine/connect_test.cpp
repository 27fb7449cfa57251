// One connect over each transport against the real test exit servers on loopback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/connect.hpp"
#include "core/base/errors.hpp"
#include "core/supervise.hpp"
#include "core/internal/packet/packet.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/exitserver_h3/exit_server.hpp"

namespace nv::core {
namespace {
namespace asio = boost::asio;

// Dereferences the parse result unchecked, so it is only for literals known to be valid addresses.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// Filled by reference from the callbacks and the coroutine in connectAndEcho, and complete once
// its io.run() has returned.
struct Outcome {
  Result<bool> session;  // whether a session came up, or why not
  std::vector<std::string> carrier;
  std::string connected;
};

// Connects, then sends one packet and reads its reflection.
Outcome connectAndEcho(Options o, bool echo) {
  Outcome out;
  // The callbacks hold references to the local out. They are set on this function's own copy of
  // the options, so a caller can reuse its Options for another connect without carrying them
  // along.
  o.OnCarrier = [&](Transport t, const std::string& phase, const std::string& trace, std::chrono::milliseconds,
                    const Error&) {
    // The suffix folds the trace check into the string: an admitted report with a 24-character
    // trace becomes "h3 admitted traced", one with any other length stays "h3 admitted" and fails
    // the list comparison in the tests.
    out.carrier.push_back(std::string(transportWord(t)) + " " + phase + (phase == "admitted" && trace.size() == 24 ? " traced" : ""));
  };
  o.OnConnect = [&](Transport t, std::chrono::milliseconds) { out.connected = transportWord(t); };
  asio::io_context io;
  // Spawning only queues the coroutine; it runs inside io.run() below. Its captures by reference
  // stay valid because this function does not return before that call ends.
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        auto s = co_await Connect(Context::background(), o);
        if (!s) {
          out.session = Result<bool>(s.err);
          co_return false;
        }
        out.session = Result<bool>(true);
        bool ok = false;
        if (echo) {
          // Eight bytes of UDP header and 16 of data, all set to 7, so both ports read 0x0707,
          // which is 1799.
          std::vector<uint8_t> payload(8 + 16, 7);
          payload[5] = uint8_t(payload.size());
          Packet p = packet::Datagram(ip("10.8.0.2"), ip("8.8.8.8"), 17, payload);
          Error w = co_await s.value->WritePacket(std::move(p));
          // ADD_FAILURE rather than an ASSERT macro: those leave with a plain return, which a
          // coroutine may not contain.
          if (w) ADD_FAILURE() << "write: " << errorText(w);
          auto r = co_await s.value->ReadPacket();
          if (!r) ADD_FAILURE() << "read: " << errorText(r.err);
          ok = r && packet::Addresses(r.value).destination == ip("10.8.0.2");
        }
        // Closed and dropped while the loop still runs, so nothing outlives it.
        s.value->Close();
        s.value.reset();
        co_return ok;
      },
      asio::use_future);
  io.run();
  bool echoed = f.get();
  // The coroutine yields false when no echo was asked for or the connect failed, so this holds for
  // an expected refusal too and fails only when a session came up but its echo did not.
  EXPECT_EQ(echoed, echo && out.session.err == nullptr);
  return out;
}

// Origin, dial address, trust and transport are left for each test to fill in.
Options base() {
  Options o;
  o.Token = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  o.Assigned = {ip("10.8.0.2")};
  return o;
}

TEST(Connect, Http3CarriesPackets) {
  testing::h3::ExitServerH3 server;
  testing::h3::ExitScript script;
  script.assign = {ip("10.8.0.2")};  // the profile's own address
  server.setScript(script);
  Options o = base();
  o.Origin = "https://exit.test";
  o.DialAddress = server.dialAddress();
  o.TrustPEM = server.pki().caPEM;
  o.Transport = TransportChoice::h3;
  auto out = connectAndEcho(o, true);
  ASSERT_TRUE(out.session) << errorText(out.session.err);
  EXPECT_EQ(out.connected, "h3");
  EXPECT_EQ(out.carrier, (std::vector<std::string>{"h3 begin", "h3 admitted traced"}));
}

// One address serves both transports: HTTP/3 gets no answer there, while HTTP/2 connects to the
// same port over TCP.
TEST(Connect, Http3FallsBackOnlyForTheUDPPath) {
  testing::h2::ExitServer server;  // nothing listens for UDP on its port
  Options o = base();
  o.Origin = server.origin();
  o.DialAddress = server.address();
  o.TrustPEM = server.caPEM();
  o.Transport = TransportChoice::h3h2;
  auto out = connectAndEcho(o, true);
  ASSERT_TRUE(out.session) << errorText(out.session.err);
  EXPECT_EQ(out.connected, "h2");
  EXPECT_EQ(out.carrier,
            (std::vector<std::string>{"h3 begin", "h3 failed", "h3 fallback", "h2 begin", "h2 admitted traced"}));

  // With HTTP/2 not allowed, the same failure becomes the result of the connect, and no "fallback"
  // report follows "failed".
  o.Transport = TransportChoice::h3;
  auto only3 = connectAndEcho(o, false);
  EXPECT_TRUE(is(only3.session.err, ErrUDPPath)) << errorText(only3.session.err);
  EXPECT_EQ(only3.carrier, (std::vector<std::string>{"h3 begin", "h3 failed"}));
}

TEST(Connect, ATLSAlertDoesNotFallBack) {
  testing::h3::ExitServerH3 server;
  Options o = base();
  o.Origin = "https://exit.test";
  o.DialAddress = server.dialAddress();
  o.TrustPEM = testing::h2::ExitServer::unrelatedCA();  // the handshake ends in an alert
  // HTTP/2 is allowed here, so the missing "h3 fallback" below shows that the kind of failure, not
  // the transport choice, stopped the attempt.
  o.Transport = TransportChoice::h3h2;
  auto out = connectAndEcho(o, false);
  EXPECT_FALSE(out.session);
  EXPECT_FALSE(is(out.session.err, ErrUDPPath));
  EXPECT_EQ(out.carrier, (std::vector<std::string>{"h3 begin", "h3 failed"}));
}

// With a leased v2 address the exit server sees only the leased pair while the operating
// system keeps the profile's own address and gateway, over either transport.
TEST(Connect, LeasedAddressIsTranslatedBothWays) {
  // Both servers start in each round, but only the one matching overH2 is dialed.
  for (const bool overH2 : {true, false}) {
    SCOPED_TRACE(overH2 ? "h2" : "h3");
    testing::h2::ExitServer h2;
    testing::h2::ExitScript leased;
    leased.lease = {{"100.64.7.9", "100.64.0.1"}};
    h2.setScript(leased);
    testing::h3::ExitServerH3 h3;
    testing::h3::ExitScript script;
    script.assign = {ip("100.64.7.9")};
    script.leaseAddress = "100.64.7.9";
    script.leaseGateway = "100.64.0.1";
    h3.setScript(script);

    Options o = base();
    o.DynamicAddress = true;
    o.Transport = overH2 ? TransportChoice::h2 : TransportChoice::h3;
    o.Origin = overH2 ? h2.origin() : "https://exit.test";
    o.DialAddress = overH2 ? h2.address() : h3.dialAddress();
    o.TrustPEM = overH2 ? h2.caPEM() : h3.pki().caPEM;
    std::vector<IPAddr> leases;
    o.OnLease = [&](const IPAddr& a) { leases.push_back(a); };

    // Lives outside the coroutine so that the results can be checked after the loop has ended.
    struct Seen {
      Packet reply;
      Error tooLarge, foreign;
    } seen;
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Error> {
          auto s = co_await Connect(Context::background(), o);
          if (!s) co_return s.err;
          std::vector<uint8_t> payload(8 + 16, 7);
          payload[5] = uint8_t(payload.size());
          // Not from the profile's address: dropped without an error.
          seen.foreign = co_await s.value->WritePacket(packet::Datagram(ip("10.8.0.9"), ip("8.8.8.8"), 17, payload));
          // One byte more than the 65,535 that an IPv4 length field can express. Unlike the
          // foreign packet this one is reported to the caller, and the session must still carry
          // the next write.
          seen.tooLarge = co_await s.value->WritePacket(Packet(65536, 0x45));
          // To the profile's gateway: the exit server's gateway on the wire, and back.
          Error w = co_await s.value->WritePacket(packet::Datagram(ip("10.8.0.2"), ip("10.8.0.1"), 17, payload));
          if (w) ADD_FAILURE() << "write: " << errorText(w);
          auto r = co_await s.value->ReadPacket();
          if (r) seen.reply = r.value;
          else ADD_FAILURE() << "read: " << errorText(r.err);
          s.value->Close();
          s.value.reset();
          co_return nullptr;
        },
        asio::use_future);
    io.run();
    Error err = f.get();
    ASSERT_EQ(err, nullptr) << errorText(err);
    // The lease is reported exactly once, with the leased address and not the profile's own.
    EXPECT_EQ(leases, std::vector<IPAddr>{ip("100.64.7.9")});
    EXPECT_EQ(seen.foreign, nullptr);
    EXPECT_TRUE(is(seen.tooLarge, ErrPacketTooLarge)) << errorText(seen.tooLarge);
    // Stays empty when the read failed, so this stops the test before the addresses are parsed.
    ASSERT_FALSE(seen.reply.empty());
    auto back = packet::Addresses(seen.reply);
    EXPECT_EQ(back.source, ip("10.8.0.1"));
    EXPECT_EQ(back.destination, ip("10.8.0.2"));
    if (overH2) {
      ASSERT_FALSE(h2.seen().empty());
      auto sent = h2.seen()[0].packets;
      // Three packets were written, and neither the foreign nor the oversized one may show up
      // here.
      ASSERT_EQ(sent.size(), 1u) << "the foreign packet never left";
      auto wire = packet::Addresses(sent[0]);
      EXPECT_EQ(wire.source, ip("100.64.7.9"));
      EXPECT_EQ(wire.destination, ip("100.64.0.1"));
    } else {
      // This server is asked only for a count, so the HTTP/3 round checks the translation through
      // the reply's addresses alone.
      EXPECT_EQ(h3.reflected(), 1u) << "the foreign packet never left";
    }
  }
}

}  // namespace
}  // namespace nv::core
