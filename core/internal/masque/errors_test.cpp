#include "core/internal/masque/errors.hpp"

#include <gtest/gtest.h>

#include "core/net/quic.hpp"

namespace nv::masque {
namespace {

TEST(ClassifyHandshake, OnlyUnreachedServersArePathErrors) {
  const std::string net4 = "udp4", local = "127.0.0.1:5000", remote = "127.0.0.1:443";
  auto quic = [](bool remoteSide, uint64_t code, std::string reason) {
    net::QuicErrorInfo i;
    i.remote = remoteSide;
    i.code = code;
    i.reason = std::move(reason);
    return net::makeQuicError(i);
  };
  auto emsg = std::make_error_code(std::errc::message_size);
  struct Case {
    const char* name;
    Error err;
    bool path, policy;
  };
  const Case cases[] = {
      {"local TLS alert", quic(false, 0x12a, "tls"), false, true},
      {"remote TLS alert", quic(true, 0x178, ""), false, true},
      {"remote refusal", quic(true, 0x2, ""), false, false},
      {"send too large (sendmsg)", quic(false, 1, net::udpWriteErrorText(net4, local, remote, "sendmsg", emsg)), true, false},
      {"send too large (sendto)", quic(false, 1, net::udpWriteErrorText(net4, local, remote, "sendto", emsg)), true, false},
      {"other internal error", quic(false, 1, "something else"), false, false},
      {"handshake time-out", net::ErrQuicHandshakeTimeout, true, false},
      {"idle time-out", net::ErrQuicIdleTimeout, true, false},
      {"refused", makeError(std::make_error_code(std::errc::connection_refused), "read udp4"), true, false},
      {"plain", makeError("boom"), false, false},
  };
  for (const auto& c : cases) {
    Error out = classifyHandshake(Context::background(), c.err, net4, local, remote);
    EXPECT_EQ(is(out, ErrUDPPath), c.path) << c.name << ": " << errorText(out);
    EXPECT_EQ(is(out, ErrPolicy), c.policy) << c.name;
    EXPECT_TRUE(is(out, c.err)) << c.name;
  }
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_TRUE(is(classifyHandshake(ctx, net::ErrQuicHandshakeTimeout, net4, local, remote), ErrCanceled));
}

TEST(ResponseErrors, StatusesAndLease) {
  EXPECT_TRUE(is(ResponseError(404), ErrAdmission));
  EXPECT_EQ(httpStatus(ResponseError(404)), 404);
  EXPECT_FALSE(is(ResponseError(503), ErrPolicy));
  EXPECT_FALSE(is(ResponseError(600), ErrPolicy));
  EXPECT_TRUE(is(ResponseError(200), ErrPolicy));
  EXPECT_EQ(errorText(ResponseError(429)), "exit temporarily unavailable (HTTP 429)");

  HeaderList ok = {{"x-neravel-version", "2"}, {"x-neravel-address", "10.9.0.5"}, {"x-neravel-gateway", "10.9.0.1"}};
  EXPECT_TRUE(ReadAddressLease(ok));
  for (auto edit : std::vector<std::function<void(HeaderList&)>>{
           [](HeaderList& h) { h[2].second = "10.9.0.5"; },
           [](HeaderList& h) { h.push_back(h[1]); },
           [](HeaderList& h) { h[0].second = "02"; },
           [](HeaderList& h) { h.erase(h.begin()); },
           [](HeaderList& h) { h[1].second = "::ffff:10.9.0.5"; },
           [](HeaderList& h) { h[1].second = "169.254.0.5"; }}) {
    HeaderList h = ok;
    edit(h);
    auto r = ReadAddressLease(h);
    EXPECT_TRUE(is(r.err, ErrPolicy));
  }
}

}  // namespace
}  // namespace nv::masque
