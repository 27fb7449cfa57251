#include "core/pathcheck.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/crypto.hpp"

namespace nv::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace ipwire {

Addrs addresses(const Packet& p) {
  Addrs a;
  if (p.size() < 20 || p.size() > 65535) return a;
  uint8_t v = p[0] >> 4;
  if (v == 4) {
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl || (size_t(p[2]) << 8 | p[3]) != p.size()) return a;
    a.src = IPAddr::v4({p[12], p[13], p[14], p[15]});
    a.dst = IPAddr::v4({p[16], p[17], p[18], p[19]});
  } else if (v == 6) {
    if (p.size() < 40 || (size_t(p[4]) << 8 | p[5]) != p.size() - 40) return a;
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    a.src = IPAddr::v6(s);
    a.dst = IPAddr::v6(d);
  } else {
    return a;
  }
  a.ok = true;
  return a;
}

uint16_t checksum(const uint8_t* d, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(d[i]) << 8 | d[i + 1];
  if (n & 1) sum += uint32_t(d[n - 1]) << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

Packet datagram(const IPAddr& src, const IPAddr& dst, uint8_t proto, const std::vector<uint8_t>& payload) {
  if (src.is4()) {
    Packet p(20 + payload.size());
    size_t total = p.size() & 0xffff;
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[8] = 64;
    p[9] = proto;
    auto s = src.bytes4(), d = dst.bytes4();
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    uint16_t c = checksum(p.data(), 20);
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
    std::memcpy(&p[20], payload.data(), payload.size());
    return p;
  }
  Packet p(40 + payload.size());
  size_t len = payload.size() & 0xffff;
  p[0] = 0x60;
  p[4] = uint8_t(len >> 8);
  p[5] = uint8_t(len);
  p[6] = proto;
  p[7] = 64;
  std::memcpy(&p[8], src.bytes16().data(), 16);
  std::memcpy(&p[24], dst.bytes16().data(), 16);
  std::memcpy(&p[40], payload.data(), payload.size());
  return p;
}

}  // namespace ipwire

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
    if (a.is4()) return std::make_pair(a, *gw);
    if (!v6) v6 = std::make_pair(a, *gw);
  }
  return v6;
}

std::shared_ptr<GatewayProbe> newGatewayProbe(const asio::any_io_executor& ex, const IPAddr& source,
                                              const IPAddr& gateway) {
  if (!source.valid() || !gateway.valid() || source.is4() != gateway.is4()) return nullptr;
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
    uint16_t c = ipwire::checksum(m.data(), m.size(), sum);
    m[2] = uint8_t(c >> 8);
    m[3] = uint8_t(c);
    return m;
  };
  auto p = std::make_shared<GatewayProbe>(ex);
  p->source = source;
  p->gateway = gateway;
  p->request = ipwire::datagram(source, gateway, v4 ? 1 : 58, message(v4 ? 8 : 128, source, gateway));
  p->reply = message(v4 ? 0 : 129, gateway, source);
  return p;
}

bool GatewayProbe::isReply(const Packet& p) const {
  auto a = ipwire::addresses(p);
  if (!a.ok || a.src != gateway || a.dst != source) return false;
  size_t off;
  if (p[0] >> 4 == 4) {
    uint16_t frag = uint16_t(p[6] << 8 | p[7]);
    if (p[9] != 1 || (frag & 0x3fff) != 0) return false;
    off = size_t(p[0] & 0x0f) * 4;
  } else {
    if (p[6] != 58) return false;
    off = 40;
  }
  return p.size() - off == reply.size() && std::memcmp(&p[off], reply.data(), reply.size()) == 0;
}

asio::awaitable<void> GatewayProbe::report(ContextPtr ctx, std::shared_ptr<Clock> clock, PingCallback cb) {
  auto ex = co_await asio::this_coro::executor;
  auto first = co_await (sent.async_receive(tuple) || waitDone(ctx));
  if (first.index() != 0 || ctx->done()) co_return;
  auto [ec, sendTime] = std::get<0>(first);
  if (ec) co_return;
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
  if (have && got != Clock::TimePoint{} && got - sendTime <= kProbeTimeout) {
    cb(std::chrono::duration_cast<Clock::Duration>(got - sendTime), true);
  } else {
    cb(std::nullopt, false);
  }
}

void SessionPathCheck::received() {
  if (auto l = std::move(listener_)) l->fire();
}

std::shared_ptr<WordChan> SessionPathCheck::start(ContextPtr ctx, std::shared_ptr<PacketChan> up) {
  if (supported.load()) return check(std::move(ctx), std::move(up));
  auto out = std::make_shared<WordChan>(up->get_executor(), 1);
  out->try_send(boost::system::error_code(), std::string("unsupported"));
  return out;
}

std::shared_ptr<WordChan> SessionPathCheck::check(ContextPtr ctx, std::shared_ptr<PacketChan> up) {
  auto ex = up->get_executor();
  auto out = std::make_shared<WordChan>(ex, 1);
  auto listener = std::make_shared<OneShot>(ex);
  listener_ = listener;
  asio::co_spawn(
      ex,
      [self = shared_from_this(), ctx, up, out, listener]() -> asio::awaitable<void> {
        std::string word = co_await self->verify(ctx, up, listener);
        // A packet that came in at the last moment took the listener: the path works.
        if (word == "unresponsive" && self->listener_ != listener) word = "healthy";
        out->try_send(boost::system::error_code(), word);
      },
      asio::detached);
  return out;
}

asio::awaitable<std::string> SessionPathCheck::verify(ContextPtr ctx, std::shared_ptr<PacketChan> up,
                                                      std::shared_ptr<OneShot> listener) {
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < 2; ++round) {
    if (probe_) {
      Packet req = probe_->request;
      auto sent = co_await (up->async_send(boost::system::error_code(), std::move(req), tuple) ||
                            listener->wait() || waitDone(ctx));
      if (sent.index() == 1) co_return "healthy";
      if (sent.index() == 2) co_return "";
    }
    asio::steady_timer period(ex, clock_->real(kCheckPeriod));
    auto r = co_await (listener->wait() || period.async_wait(tuple) || waitDone(ctx));
    if (r.index() == 0) co_return "healthy";
    if (r.index() == 2) co_return "";
  }
  co_return "unresponsive";
}

}  // namespace nv::core
