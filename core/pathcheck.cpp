/*
 * Works out a gateway from the tunnel's own addresses, builds an ICMP echo for it with the exact
 * reply expected, and uses them to time the gateway and to judge the path. report() takes the send
 * and arrival times from the probe's two channels and turns them into one ping result. A path
 * check asks for less: it offers the request but accepts any packet, because received() fires the
 * listener that verify() waits on.
 */
#include "core/pathcheck.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/checksum.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/net/crypto.hpp"

namespace nv::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values. The || operator waits for a branch that does not throw, so a thrown
// error would not end the wait.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);


bool validPeerAddress(const IPAddr& a) { return a.isGlobalUnicast() && !a.is4in6(); }

std::optional<IPAddr> LocalGateway(const IPAddr& a) {
  if (!a.valid() || a.is4in6() || !a.isPrivate()) return std::nullopt;
  if (a.is4() && a.bytes4()[3] == 255) return std::nullopt;
  Prefix base = Prefix(a, a.is4() ? 24 : 64).masked();
  auto b = base.addr().bytes16();
  b[15] += 1;
  IPAddr gw = a.is4() ? IPAddr::v4({b[12], b[13], b[14], b[15]}) : IPAddr::v6(b);
  if (a == base.addr() || a == gw) return std::nullopt;
  return gw;
}

std::optional<std::pair<IPAddr, IPAddr>> managedGateway(const std::vector<IPAddr>& assigned) {
  auto isAssigned = [&](const IPAddr& x) {
    for (const auto& a : assigned)
      if (a == x) return true;
    return false;
  };
  std::optional<std::pair<IPAddr, IPAddr>> v6;
  for (const auto& a : assigned) {
    auto gw = LocalGateway(a);
    if (!gw || isAssigned(*gw)) continue;
    // The first usable IPv4 address wins at once; an IPv6 one is only remembered, in case no IPv4
    // follows.
    if (a.is4()) return std::make_pair(a, *gw);
    if (!v6) v6 = std::make_pair(a, *gw);
  }
  return v6;
}

std::shared_ptr<GatewayProbe> newGatewayProbe(const asio::any_io_executor& ex, const IPAddr& source,
                                              const IPAddr& gateway) {
  if (!source.valid() || !gateway.valid() || source.is4() != gateway.is4()) return nullptr;
  // Both messages share these bytes, 4 for the identifier and sequence number and 16 of payload,
  // so the reply differs from the request only in type and checksum and can be compared whole.
  uint8_t rnd[20];
  if (!net::randomBytes(rnd)) return nullptr;
  bool v4 = source.is4();
  auto message = [&](uint8_t type, const IPAddr& from, const IPAddr& to) {
    std::vector<uint8_t> m(8 + 16);
    m[0] = type;
    std::memcpy(&m[4], rnd, 4);  // identifier and sequence number
    std::memcpy(&m[8], rnd + 4, 16);
    uint32_t sum = 0;
    if (!v4) {
      // IPv6 pseudo-header: addresses, upper-layer length, next header 58.
      auto add = [&](const IPAddr& x) {
        for (int i = 0; i < 16; i += 2) sum += uint32_t(x.bytes16()[i]) << 8 | x.bytes16()[i + 1];
      };
      add(from);
      add(to);
      sum += uint32_t(m.size());
      sum += 58;
    }
    // The checksum field is still zero here, as the calculation requires.
    uint16_t c = internetChecksum(m, sum);
    m[2] = uint8_t(c >> 8);
    m[3] = uint8_t(c);
    return m;
  };
  auto p = std::make_shared<GatewayProbe>(ex);
  p->source = source;
  p->gateway = gateway;
  p->request = packet::Datagram(source, gateway, v4 ? 1 : 58, message(v4 ? 8 : 128, source, gateway));
  p->reply = message(v4 ? 0 : 129, gateway, source);
  return p;
}

bool GatewayProbe::isReply(const Packet& p) const {
  auto a = packet::Addresses(p);
  if (!a.valid || a.source != gateway || a.destination != source) return false;
  size_t off;
  if (p[0] >> 4 == 4) {
    uint16_t frag = uint16_t(p[6] << 8 | p[7]);
    // The mask covers the more-fragments bit and the offset but leaves out don't-fragment: 0x4000
    // passes, 0x2000 does not.
    if (p[9] != 1 || (frag & 0x3fff) != 0) return false;
    off = size_t(p[0] & 0x0f) * 4;
  } else {
    if (p[6] != 58) return false;
    off = 40;
  }
  // The size is compared first, so memcmp runs only when exactly the expected 24 bytes follow the
  // header.
  return p.size() - off == reply.size() && std::memcmp(&p[off], reply.data(), reply.size()) == 0;
}

asio::awaitable<void> GatewayProbe::report(ContextPtr ctx, std::shared_ptr<Clock> clock, PingCallback cb) {
  auto ex = co_await asio::this_coro::executor;
  // No time-out runs until the packet is sent, and when the context ends first the callback is not
  // called.
  auto first = co_await (sent.async_receive(tuple) || waitDone(ctx));
  if (first.index() != 0 || ctx->done()) co_return;
  auto [ec, sendTime] = std::get<0>(first);
  if (ec) co_return;
  // The time-out counts from the send, not from now: if this resumes 1 s late, 2 s are left.
  asio::steady_timer timer(ex, clock->real(sendTime + kProbeTimeout - clock->now()));
  Clock::TimePoint got{};
  bool have = false;
  auto second = co_await (received.async_receive(tuple) || timer.async_wait(tuple) || waitDone(ctx));
  if (second.index() == 0) {
    auto [ec2, t] = std::get<0>(second);
    if (!ec2) got = t, have = true;
  } else if (second.index() == 1) {
    // The time ran out, but a reply that is already waiting still counts.
    received.try_receive([&](boost::system::error_code e, Clock::TimePoint t) {
      if (!e) got = t, have = true;
    });
  }
  if (ctx->done()) co_return;
  // A reply at exactly 3 s counts; a later one, or the zero time, is reported as a failure even
  // though something was received.
  if (have && got != Clock::TimePoint{} && got - sendTime <= kProbeTimeout) {
    cb(std::chrono::duration_cast<Clock::Duration>(got - sendTime), true);
  } else {
    cb(std::nullopt, false);
  }
}

void SessionPathCheck::received() {
  // Moving the pointer out leaves listener_ null, so one packet ends the check and later ones find
  // nothing to fire. The null also tells check() that a packet came.
  if (auto l = std::move(listener_)) l->fire();
}

std::string pathVerdictWord(PathVerdict v) {
  switch (v) {
    case PathVerdict::none: return "";
    case PathVerdict::healthy: return "healthy";
    case PathVerdict::unresponsive: return "unresponsive";
    case PathVerdict::unsupported: return "unsupported";
  }
  return "";
}

std::shared_ptr<VerdictChan> SessionPathCheck::start(ContextPtr ctx, std::shared_ptr<PacketChan> up) {
  if (supported.load()) return check(std::move(ctx), std::move(up));
  auto out = std::make_shared<VerdictChan>(up->get_executor(), 1);
  out->try_send(boost::system::error_code(), PathVerdict::unsupported);
  return out;
}

std::shared_ptr<VerdictChan> SessionPathCheck::check(ContextPtr ctx, std::shared_ptr<PacketChan> up) {
  auto ex = up->get_executor();
  auto out = std::make_shared<VerdictChan>(ex, 1);
  auto listener = std::make_shared<OneShot>();
  listener_ = listener;
  asio::co_spawn(
      ex,
      [self = shared_from_this(), ctx, up, out, listener]() -> asio::awaitable<void> {
        PathVerdict verdict = co_await self->verify(ctx, up, listener);
        // A packet that came in at the last moment took the listener: the path works.
        if (verdict == PathVerdict::unresponsive && self->listener_ != listener) verdict = PathVerdict::healthy;
        out->try_send(boost::system::error_code(), verdict);
      },
      asio::detached);
  return out;
}

asio::awaitable<PathVerdict> SessionPathCheck::verify(ContextPtr ctx, std::shared_ptr<PacketChan> up,
                                                      std::shared_ptr<OneShot> listener) {
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < 2; ++round) {
    if (probe_) {
      Packet req = probe_->request;
      // The send can wait when the channel is full, so it races with the listener and the context.
      // Its own outcome is not looked at: the period below runs either way.
      auto sent = co_await (up->async_send(boost::system::error_code(), std::move(req), tuple) ||
                            listener->wait() || waitDone(ctx));
      if (sent.index() == 1) co_return PathVerdict::healthy;
      if (sent.index() == 2) co_return PathVerdict::none;
    }
    // Each round waits up to 3 s, so silence gives unresponsive after about 6 s plus any time
    // spent sending.
    asio::steady_timer period(ex, clock_->real(kCheckPeriod));
    auto r = co_await (listener->wait() || period.async_wait(tuple) || waitDone(ctx));
    if (r.index() == 0) co_return PathVerdict::healthy;
    if (r.index() == 2) co_return PathVerdict::none;
  }
  co_return PathVerdict::unresponsive;
}

}  // namespace nv::core
