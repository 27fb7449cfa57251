/*
 * Three pump coroutines drive the router: one reads and routes device packets, one writes the
 * local stack's output to the device, and one puts the remote stack's output into the tunnel
 * queue. ReadPacket drains that queue, while WritePacket brings tunnel packets back, those from
 * port 53 to the remote stack and the others to the device. When a pump ends, it cancels the
 * shared context that the other pumps and ReadPacket watch. The queue, flow slots and reply state
 * carry no lock, because they belong to the executor's thread; the current network context is
 * guarded by pathMu_.
 */
#include "core/internal/split/router.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/packet/packet.hpp"
#include "core/internal/split/addresses/addresses.hpp"
#include "core/net/tls.hpp"

namespace nv::split {
namespace asio = boost::asio;

std::tuple<uint8_t, uint16_t, uint16_t> ports(std::span<const uint8_t> p) {
  uint8_t proto = 0;
  size_t pos = 0;
  if (p.empty()) return {0, 0, 0};
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return {0, 0, 0};
    proto = p[9];
    // These 13 bits are the fragment offset. A later fragment has no transport header, so its
    // first bytes must not be read as ports.
    if (((p[6] << 8 | p[7]) & 0x1FFF) != 0) return {proto, 0, 0};
    // The header length counts 4-byte words: 0x45 gives 5 * 4 = 20.
    pos = size_t(p[0] & 0x0F) * 4;
  } else {
    if (p.size() < 40) return {0, 0, 0};
    proto = p[6];
    pos = 40;
    for (bool walking = true; walking;) {
      switch (proto) {
        case 0:
        case 43:
        case 60:
          if (p.size() < pos + 2) return {0, 0, 0};
          proto = p[pos];
          // The length byte counts 8-byte units after the first: 0 gives 8 bytes, 4 gives 40. This
          // may move pos past the end, which the next size check catches.
          pos += 8 * size_t(p[pos + 1]) + 8;
          break;
        case 44:
          // A later IPv6 fragment returns protocol 0, unlike IPv4, where the protocol is kept.
          if (p.size() < pos + 8 || ((p[pos + 2] << 8 | p[pos + 3]) & 0xFFF8) != 0) return {0, 0, 0};
          proto = p[pos];
          pos += 8;
          break;
        default:
          walking = false;
      }
    }
  }
  if ((proto != 6 && proto != 17) || p.size() < pos + 4) return {proto, 0, 0};
  return {proto, uint16_t(p[pos] << 8 | p[pos + 1]), uint16_t(p[pos + 2] << 8 | p[pos + 3])};
}

// aliases_ reads path_ and not the moved-from parameter, so path_ must stay declared before it.
Router::Router(Executor ex, DevicePath path) : ex_(ex), path_(std::move(path)), aliases_(path_.Reserve) {}

Router::~Router() = default;

Result<std::shared_ptr<Router>> New(Executor ex, ContextPtr ctx, std::shared_ptr<core::Session> device, int mtu,
                                    std::vector<IPAddr> assigned, std::vector<IPAddr> dns,
                                    std::shared_ptr<const rupolicy::Policy> policy, DevicePath path, Tuning tuning) {
  if (dns.empty() || !policy || !path.Dial) return ErrRouterSettings;
  if (Error err = ValidateAddresses(assigned, dns)) return err;
  auto local = netstack::Driver::create(ex, size_t(mtu), {}, true);
  if (!local) return makeError(errorText(local.err));
  auto remote = netstack::Driver::create(ex, size_t(mtu), assigned, false);
  if (!remote) {
    // No router owns the local stack yet, so it is closed here.
    local.value->close();
    return makeError(errorText(remote.err));
  }

  std::shared_ptr<Router> r(new Router(ex, std::move(path)));
  std::tie(r->ctx_, r->cancel_) = Context::withCancel(ctx ? ctx : Context::background());
  r->dns_ = std::move(dns);
  r->dev_ = std::move(device);
  r->local_ = local.value;
  r->remote_ = remote.value;
  r->policy_ = std::move(policy);
  r->tuning_ = tuning;
  // As a child of ctx_, the network context also ends when the router does.
  std::tie(r->network_, r->endNetwork_) = Context::withCancel(r->ctx_);

  bool any4 = false, any6 = false;
  for (const auto& a : assigned) {
    r->source_.insert(a);
    (a.is4() ? any4 : any6) = true;
  }
  // A family without an assigned address still gets an accepted source, but one that route keeps
  // out of the tunnel.
  if (!any4) {
    r->source_.insert(local4);
    r->directOnly_.insert(local4);
  }
  if (!any6) {
    r->source_.insert(local6);
    r->directOnly_.insert(local6);
  }

  resolver::ResolverEnv env;
  env.answer.policy = r->policy_.get();
  // The router owns the resolver, so a strong pointer in this callback would keep both alive
  // forever.
  std::weak_ptr<Router> weak = r;
  env.answer.alias = [weak](const IPAddr& real, uint32_t ttl) -> Result<IPAddr> {
    auto self = weak.lock();
    if (!self) return resolver::ErrNoAliasTable;
    return self->aliases_.alias(real, ttl);
  };
  env.answer.directOnly4 = !any4;
  env.answer.directOnly6 = !any6;
  env.resolvers = r->dns_;
  env.direct = r->path_.Dial;
  env.tunnel = r->remote_->dialer();
  env.control = r->path_.Control;
  // The resolver counts straight into the router's array; resolver_ is declared after counters_
  // and so is destroyed first.
  env.directDns = &r->counters_[Router::kDirectDNSIndex];
  env.vpnDns = &r->counters_[Router::kVpnDNSIndex];
  r->resolver_ = std::make_unique<resolver::Resolver>(std::move(env));

  r->handlers();
  // Comes last: the pumps use everything set above, and shared_from_this needs the owner that r
  // already is.
  r->start();
  return r;
}

void Router::start() {
  std::weak_ptr<Router> weak = shared_from_this();
  // ReadPacket and wait sleep without a timeout, so the end of the context has to wake them.
  ctxWatch_ = ctx_->onDone(ex_, [weak] {
    if (auto self = weak.lock()) {
      self->tunnelWaker_.wake();
      self->idle_.wake();
    }
  });
  for (int which = 0; which < 3; ++which) {
    // Counted before the spawn, so that wait cannot find the group empty while a pump is still to
    // run.
    pumps_.add();
    asio::co_spawn(ex_, runPump(which), asio::detached);
  }
}

asio::awaitable<void> Router::runPump(int which) {
  auto self = shared_from_this();
  Error err;
  if (which == 0) {
    err = co_await readDevice();
  } else if (which == 1) {
    netstack::Driver::Sink sink = [self](Packet p) { return self->write(std::move(p)); };
    ContextPtr ctx = ctx_;
    err = co_await local_->pump(std::move(ctx), std::move(sink));
  } else {
    netstack::Driver::Sink sink = [self](Packet p) -> asio::awaitable<Error> {
      Error e = co_await self->enqueue(std::move(p));
      co_return e;
    };
    ContextPtr ctx = ctx_;
    err = co_await remote_->pump(std::move(ctx), std::move(sink));
  }
  // A pump that ends without an error ends the router too, with ErrEOF as its cause.
  cancel_(err ? err : net::ErrEOF);
  pumps_.done();
}

asio::awaitable<Error> Router::readDevice() {
  for (;;) {
    auto r = co_await dev_->ReadPacket();
    if (!r) co_return r.err;
    if (ctx_->done()) co_return ctx_->cause();
    if (!route(r.value)) continue;
    if (Error err = co_await enqueue(std::move(r.value))) co_return err;
  }
}

asio::awaitable<Error> Router::enqueue(Packet p) {
  // A device that hands out its backlog without suspending fills the queue before its reader,
  // on this same thread, has even run: the ready tasks get a few turns of the thread first.
  // A reader that still takes nothing loses the packet, as before.
  for (int turn = 0; turn < kQueueTurns && tunnel_.size() >= kTunnelQueue && !ctx_->done(); ++turn)
    co_await asio::post(ex_, asio::use_awaitable);
  co_return queue(std::move(p));
}

bool Router::route(Packet& p) {
  auto info = packet::Addresses(p);
  if (!info.valid || !source_.count(info.source)) return false;
  auto [proto, sport, dport] = ports(p);
  (void)sport;
  const IPAddr& dst = info.destination;
  // Port 53 counts as direct whatever the address, and the resolver addresses whatever the port,
  // so neither reaches the tunnel.
  bool direct = dst == dns4 || dst == dns6 || dport == 53 || isAlias(dst) || policy_->IP(dst);
  if (direct) {
    switch (proto) {
      // Protocol 0 includes packets whose headers ports could not walk, such as later IPv6
      // fragments; the local stack gets them with the rest of their datagram.
      case 0:
      case 6:
      case 17:
      case 44:
        local_->inject(p);
        return false;
      case 1:
      case 58:
        echo(p, info.source, dst);
        return false;
      default:
        return false;
    }
  }
  if (directOnly_.count(info.source)) {
    unreachable(p, info.source, proto);
    return false;
  }
  return true;
}

Error Router::queue(Packet p) {
  if (ctx_->done()) return ctx_->cause();
  // A drop is not an error, since an error would end the pump that called; the packet counter
  // leaves it out.
  if (tunnel_.size() >= kTunnelQueue) return nullptr;  // full: dropped
  tunnel_.push_back(std::move(p));
  counters_[kVpnPacketsIndex].fetch_add(1, std::memory_order_relaxed);
  tunnelWaker_.wake();
  return nullptr;
}

asio::awaitable<Result<Packet>> Router::ReadPacket() {
  auto self = shared_from_this();
  for (;;) {
    // The queue is looked at before the context, so packets queued before a close are still
    // delivered ahead of the cause.
    if (!tunnel_.empty()) {
      Packet p = std::move(tunnel_.front());
      tunnel_.pop_front();
      co_return p;
    }
    if (ctx_->done()) co_return ctx_->cause();
    co_await tunnelWaker_.wait(std::nullopt);
  }
}

asio::awaitable<Error> Router::WritePacket(Packet p) {
  auto info = packet::Addresses(p);
  if (!info.valid) co_return nullptr;
  auto [proto, sport, dport] = ports(p);
  (void)proto;
  (void)dport;
  if (sport == 53) {
    // Answers to the resolver's queries through the tunnel.
    remote_->inject(p);
    co_return nullptr;
  }
  Error err = co_await write(std::move(p));
  co_return err;
}

asio::awaitable<Error> Router::write(Packet p) {
  // The device's queue serialises writers and makes each wait for room.
  Error err = co_await dev_->WritePacket(std::move(p));
  // A packet the device cannot carry is lost, not the router: only a device that is gone
  // ends it.
  if (is(err, core::ErrPacketTooLarge)) co_return nullptr;
  co_return err;
}

// The router's own replies wait for the device in one bounded queue, so that a device that
// stops taking packets holds at most kReplyBacklog of them.
void Router::reply(Packet p) {
  if (replies_.size() >= kReplyBacklog) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  replies_.push_back(std::move(p));
  // One writer at a time keeps the replies in order.
  if (replying_) return;
  replying_ = true;
  asio::co_spawn(ex_, writeReplies(shared_from_this()), asio::detached);
}

asio::awaitable<void> Router::writeReplies(std::shared_ptr<Router> self) {
  while (!self->replies_.empty()) {
    Packet p = std::move(self->replies_.front());
    self->replies_.pop_front();
    Error ignored = co_await self->write(std::move(p));
    (void)ignored;
  }
  // Nothing suspends between the empty check and this line, so no reply can slip in and be left
  // without a writer.
  self->replying_ = false;
}

ContextPtr Router::pathContext() const {
  std::lock_guard lk(pathMu_);
  return network_;
}

void Router::NetworkChanged() {
  std::lock_guard lk(pathMu_);
  // Ends the old network's flows, and has to run before its canceler is overwritten below.
  endNetwork_();
  aliases_.clear();
  std::tie(network_, endNetwork_) = Context::withCancel(ctx_);
}

Counters Router::counters() const {
  Counters c;
  c.direct_tcp = counters_[kDirectTCPIndex].load(std::memory_order_relaxed);
  c.direct_udp = counters_[kDirectUDPIndex].load(std::memory_order_relaxed);
  c.direct_dns = counters_[kDirectDNSIndex].load(std::memory_order_relaxed);
  c.vpn_dns = counters_[kVpnDNSIndex].load(std::memory_order_relaxed);
  c.vpn_packets = counters_[kVpnPacketsIndex].load(std::memory_order_relaxed);
  return c;
}

bool Router::acquire() {
  // Refusing new flows once closing lets the slot count fall to zero, which wait depends on.
  if (closing_ || slots_ >= kFlowSlots) return false;
  ++slots_;
  return true;
}

void Router::release() {
  if (slots_ > 0) --slots_;
  idle_.wake();
}

Error Router::Close() {
  std::call_once(once_, [this] {
    // Posting and then waiting would hang here: this thread would wait for itself, and a stopped
    // context would never run the task.
    if (ex_.running_in_this_thread() || ex_.context().stopped()) {
      closeNow();
      return;
    }
    std::promise<void> done;
    asio::post(ex_, [this, &done] {
      closeNow();
      done.set_value();
    });
    done.get_future().wait();
  });
  return nullptr;
}

// The router's part of closing that can run at once; the pumps and flows end on their own
// thread right after, as each sees its context or its stack closed (`wait` shows when).
void Router::closeNow() {
  // Set first, so that no flow takes a slot while the stacks are being closed.
  closing_ = true;
  cancel_(ErrClosed);
  dev_->Close();
  local_->close();
  remote_->close();
  tunnelWaker_.wake();
}

asio::awaitable<void> Router::wait() {
  auto self = shared_from_this();
  // The pumps start once, so after they end only the flows are left to wait for.
  co_await pumps_.wait();
  while (slots_ > 0) co_await idle_.wait(std::nullopt);
}

}  // namespace nv::split
