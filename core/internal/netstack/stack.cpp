// The stack's dispatch: packets in, reassembly, the events for the owner, polling for output,
// and UDP. TCP connections run in tcp.cpp.
#include "core/internal/netstack/stack.hpp"

#include <algorithm>
#include <cstring>

#include "core/internal/netstack/tcp.hpp"
#include "core/net/crypto.hpp"

namespace nv::netstack {

// IPv4 addresses sit in the last 4 of the 16 bytes. The span points into this FlowId and must not
// outlive it.
std::span<const uint8_t> FlowId::localBytes() const {
  const auto& b = localAddr.bytes16();
  if (localAddr.is4()) return std::span(b.data() + 12, 4);
  if (localAddr.is6()) return std::span(b.data(), 16);
  return {};
}

// One UDP flow. `ev` gathers event bits until the owner takes them, and `queued` is true while the
// handle waits in `events_`, so it is listed there at most once.
struct Stack::Udp {
  Handle h;
  FlowId f;
  std::deque<std::vector<uint8_t>> q;
  uint32_t ev = 0;
  bool queued = false;
};

Stack::Stack(Config c) : cfg_(std::move(c)), rng_(cfg_.seed ? cfg_.seed : std::random_device{}()), reasm_(cfg_.reassembly) {
  // Below this no TCP segment with options and no IPv4 fragment of 8 bytes would fit.
  cfg_.mtu = std::clamp<size_t>(cfg_.mtu, 576, 65535);
  // The key of the sequence-number hash: from the secure random source, or from the seed
  // when a test asks for repeatable runs.
  std::array<uint8_t, 16> key{};
  // The key has its own generator, so making it draws nothing from `rng_`. Two 8-byte draws fill
  // the 16 bytes.
  if (cfg_.seed) {
    std::mt19937_64 g(cfg_.seed ^ 0x9e3779b97f4a7c15ull);
    for (size_t i = 0; i < key.size(); i += 8) {
      uint64_t v = g();
      std::memcpy(&key[i], &v, 8);
    }
  } else if (!net::randomBytes(key)) {
    for (auto& b : key) b = uint8_t(rng_());
  }
  std::memcpy(issKey_.data(), key.data(), key.size());
}
Stack::~Stack() = default;

bool Stack::ours(const IPAddr& a) const {
  return cfg_.promiscuous || std::find(cfg_.addresses.begin(), cfg_.addresses.end(), a) != cfg_.addresses.end();
}

// Merges new bits into those not yet taken. Unknown handles and connections no longer attached to
// an owner are ignored.
void Stack::signal(Handle h, bool udp, uint32_t ev) {
  if (udp) {
    auto it = udps_.find(h);
    if (it == udps_.end()) return;
    it->second->ev |= ev;
    if (!it->second->queued) {
      it->second->queued = true;
      events_.emplace_back(h, true);
    }
    return;
  }
  auto it = conns_.find(h);
  if (it == conns_.end() || !it->second->attached) return;
  it->second->ev |= ev;
  if (!it->second->queued) {
    it->second->queued = true;
    events_.emplace_back(h, false);
  }
}

std::optional<Event> Stack::nextEvent() {
  while (!events_.empty()) {
    auto [h, udp] = events_.front();
    events_.pop_front();
    uint32_t* ev = nullptr;
    bool* queued = nullptr;
    if (udp) {
      if (auto it = udps_.find(h); it != udps_.end()) ev = &it->second->ev, queued = &it->second->queued;
    } else if (auto it = conns_.find(h); it != conns_.end()) {
      ev = &it->second->ev, queued = &it->second->queued;
    }
    // The handle may have been released after it was queued, and its entry is then skipped.
    // Clearing `queued` and the bits before returning lets whatever the owner does next queue the
    // handle again.
    if (!ev) continue;
    *queued = false;
    Event e{h, udp, *ev};
    *ev = 0;
    if (e.events) return e;
  }
  return std::nullopt;
}

void Stack::queueControl(std::vector<uint8_t> p) {
  if (control_.size() >= cfg_.outputQueue) {
    ++counters_.dropped;
    return;
  }
  control_.push_back(std::move(p));
}

// --- input ---

void Stack::input(std::span<const uint8_t> packet, Instant now) {
  ++counters_.packetsIn;
  auto ip = wire::parseIp(packet);
  if (!ip || !ip->src.valid() || !ip->dst.valid()) {
    ++counters_.dropped;
    return;
  }
  // Checked before reassembly, so fragments for other destinations take up no reassembly memory.
  if (!ours(ip->dst)) {
    ++counters_.dropped;
    return;
  }
  if (ip->fragment) {
    auto r = reasm_.add(*ip, now);
    // `r` owns the bytes the packet points to, so they last only for this call. Anything kept
    // longer must be copied, as `inputUdp` does with the payload.
    if (r) inputIp(r->ip, now);
    return;
  }
  inputIp(*ip, now);
}

void Stack::inputIp(const wire::IpPacket& ip, Instant now) {
  if (ip.proto == wire::kTcp)
    inputTcp(ip, now);
  else if (ip.proto == wire::kUdp)
    inputUdp(ip, now);
  else
    ++counters_.dropped;
}

void Stack::inputUdp(const wire::IpPacket& ip, Instant) {
  auto d = wire::parseUdp(ip.payload, ip.src, ip.dst);
  if (!d) {
    ++counters_.badChecksum;
    return;
  }
  // The packet's destination is the local side. `udpOpen` files flows under the same key, so
  // replies to a flow the owner opened reach its handle.
  FlowId f{ip.dst, d->dstPort, ip.src, d->srcPort};
  auto it = udpByFlow_.find(f);
  Handle h;
  uint32_t ev = kDatagram;
  if (it == udpByFlow_.end()) {
    if (udps_.size() >= cfg_.maxUdpFlows || d->dstPort == 0) {
      ++counters_.dropped;
      return;
    }
    h = next_++;
    auto u = std::make_unique<Udp>();
    u->h = h;
    u->f = f;
    udps_.emplace(h, std::move(u));
    udpByFlow_.emplace(f, h);
    ev |= kNewFlow;
  } else {
    h = it->second;
  }
  auto& u = *udps_.at(h);
  // A full queue drops the newest datagram and raises no event, since the earlier ones are still
  // waiting.
  if (u.q.size() >= cfg_.udpQueue) {
    ++counters_.dropped;
    return;
  }
  u.q.emplace_back(d->payload.begin(), d->payload.end());
  signal(h, true, ev);
}

// Timers run and finished connections are reaped before any output. Control packets go ahead of
// connection data, and a packet leaves the queue only after `emit` took it.
void Stack::poll(Instant now, const std::function<bool(std::span<const uint8_t>)>& emit) {
  reasm_.expire(now);
  for (auto& [h, c] : conns_) timers(*c, now);
  reap();
  while (!control_.empty()) {
    if (!emit(control_.front())) return;
    ++counters_.packetsOut;
    control_.pop_front();
  }
  if (conns_.empty()) return;
  // Round robin, so one busy connection does not starve the others of link room.
  auto start = conns_.upper_bound(rr_);
  for (size_t i = 0, n = conns_.size(); i < n; ++i) {
    if (start == conns_.end()) start = conns_.begin();
    Conn& c = *start->second;
    if (!flush(c, now, emit)) {
      // Remembers the handle before the refused one, so the next poll starts with the connection
      // that had to wait. With handles 1, 2, 3 and a refusal at 2, `rr_` becomes 1 and
      // `upper_bound` finds 2; zero stands before the first handle.
      rr_ = start == conns_.begin() ? 0 : std::prev(start)->first;
      return;
    }
    // Control packets made while flushing (probes) go out at once.
    while (!control_.empty()) {
      if (!emit(control_.front())) return;
      ++counters_.packetsOut;
      control_.pop_front();
    }
    ++start;
  }
}

// Takes the earliest of the reassembly deadline and the connection timers, or nothing when none is
// set.
std::optional<Instant> Stack::nextDeadline() const {
  std::optional<Instant> d = reasm_.nextDeadline();
  auto take = [&](const std::optional<Instant>& t) {
    if (t && (!d || *t < *d)) d = t;
  };
  for (auto& [h, c] : conns_) {
    // A default Instant is the clock's epoch, which sorts before the other deadlines and makes the
    // poll due at once.
    if (c->detachTimer) take(Instant{});  // arm its FIN-WAIT-2 bound on the next poll
    take(c->rtoAt);
    take(c->persistAt);
    take(c->closeAt);
  }
  return d;
}

size_t Stack::udpCount() const { return udps_.size(); }

// --- UDP ---

const FlowId* Stack::udpFlow(Handle h) const {
  auto it = udps_.find(h);
  return it == udps_.end() ? nullptr : &it->second->f;
}

// One event can stand for several datagrams, so the owner should call this until it returns
// nothing.
std::optional<std::vector<uint8_t>> Stack::udpRecv(Handle h) {
  auto it = udps_.find(h);
  if (it == udps_.end() || it->second->q.empty()) return std::nullopt;
  auto d = std::move(it->second->q.front());
  it->second->q.pop_front();
  return d;
}

bool Stack::udpSend(Handle h, std::span<const uint8_t> payload) {
  auto it = udps_.find(h);
  // 65507 is 65535 less 20 bytes of IPv4 header and 8 of UDP header.
  if (it == udps_.end() || payload.size() > 65507) return false;
  const FlowId& f = it->second->f;
  auto pkt = wire::buildUdp(f.localAddr, f.remoteAddr, f.localPort, f.remotePort, payload);
  auto frags = wire::fragment(std::move(pkt), cfg_.mtu, ipId_++);
  // All fragments are queued or none, because a datagram missing one could not be reassembled.
  // With a limit of 128 and 126 waiting, one that needs 3 fragments is refused.
  if (frags.empty() || control_.size() + frags.size() > cfg_.outputQueue) return false;
  for (auto& p : frags) control_.push_back(std::move(p));
  return true;
}

// Both addresses must be of one family, and a flow that already exists is refused rather than
// shared. No kNewFlow event follows, since the caller gets the handle directly.
std::optional<Handle> Stack::udpOpen(const FlowId& f) {
  if (!f.localAddr.valid() || !f.remoteAddr.valid() || f.localAddr.is4() != f.remoteAddr.is4() ||
      !ours(f.localAddr) || f.localPort == 0 || udpByFlow_.count(f) || udps_.size() >= cfg_.maxUdpFlows)
    return std::nullopt;
  Handle h = next_++;
  auto u = std::make_unique<Udp>();
  u->h = h;
  u->f = f;
  udps_.emplace(h, std::move(u));
  udpByFlow_.emplace(f, h);
  return h;
}

void Stack::udpRelease(Handle h) {
  auto it = udps_.find(h);
  if (it == udps_.end()) return;
  // The flow key is read from the entry, so this comes before the entry is erased. A later
  // datagram on the same flow starts a new one with a new handle.
  udpByFlow_.erase(it->second->f);
  udps_.erase(it);
}

bool Stack::portUnreachable(std::span<const uint8_t> offending) {
  auto ip = wire::parseIp(offending);
  if (!ip || !ip->dst.valid() || ip->src.isMulticast() || ip->dst.isMulticast()) return false;
  bool v4 = ip->version == 4;
  // IPv4 quotes the header and 8 bytes (RFC 792); IPv6 as much as fits the minimum MTU.
  size_t quote = v4 ? std::min<size_t>(ip->whole.size(), (offending[0] & 0x0f) * 4 + 8)
                    : std::min<size_t>(ip->whole.size(), 1280 - 48);
  // The reply runs from the packet's destination back to its source: type 3 code 3 for IPv4, type
  // 1 code 4 for IPv6. A plain 20-byte IPv4 header gives a quote of 28 bytes; IPv6 quotes up to
  // 1232, leaving 48 for the IPv6 and ICMP headers.
  auto p = wire::buildIcmpError(ip->dst, ip->src, v4 ? 3 : 1, v4 ? 3 : 4, ip->whole, quote);
  if (control_.size() >= cfg_.outputQueue) return false;
  control_.push_back(std::move(p));
  return true;
}

}  // namespace nv::netstack
