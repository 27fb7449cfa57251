// Two stacks joined by an in-memory link in virtual time, for tests and benchmarks: each
// direction has a latency, a bounded number of packets in flight (the link's room), an
// optional rate and an optional fault injector and filter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/internal/netstack/phy.hpp"
#include "core/internal/netstack/stack.hpp"

namespace nv::netstack::testing {

class Pair {
 public:
  Pair(Config ca, Config cb, Faults fab = {}, Faults fba = {})
      : a(std::move(ca)), b(std::move(cb)), ab_(fab), ba_(fba) {}

  Stack a, b;
  Instant now = Instant{} + std::chrono::seconds(1);
  Duration latency = std::chrono::milliseconds(1);
  size_t room = 256;
  // Bytes per second of each direction; 0: packets leave at once. With a rate, packets reach
  // the far end one by one, as on a real link, and each can draw its own acknowledgment.
  double rate = 0;
  std::function<void(Stack&, const Event&)> onA, onB;
  // Returns false to drop a packet (toB: sent by a).
  std::function<bool(bool toB, std::span<const uint8_t>)> filter;
  PcapWriter* pcap = nullptr;
  uint64_t delivered = 0;

  // Runs until done() holds; false when virtual time passes `limit` first or nothing is left
  // to happen.
  bool run(const std::function<bool()>& done, Duration limit = std::chrono::seconds(600)) {
    Instant end = now + limit;
    while (!done()) {
      if (now > end) return false;
      bool progress = false;
      while (!wire_.empty() && wire_.begin()->first <= now) {
        auto node = wire_.extract(wire_.begin());
        auto& [toB, p] = node.mapped();
        --(toB ? inFlightB_ : inFlightA_);
        (toB ? b : a).input(p, now);
        ++delivered;
        progress = true;
      }
      events();
      progress |= pollOne(true) | pollOne(false);
      events();
      if (done()) break;
      std::optional<Instant> next;
      auto take = [&](std::optional<Instant> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      if (!wire_.empty()) take(wire_.begin()->first);
      take(a.nextDeadline());
      take(b.nextDeadline());
      if (!next) return done();
      if (*next > now)
        now = *next;
      else if (!progress)
        now += std::chrono::milliseconds(1);
    }
    return true;
  }

 private:
  void events() {
    for (auto e = a.nextEvent(); e; e = a.nextEvent())
      if (onA) onA(a, *e);
    for (auto e = b.nextEvent(); e; e = b.nextEvent())
      if (onB) onB(b, *e);
  }

  bool pollOne(bool fromA) {
    bool any = false;
    size_t& inFlight = fromA ? inFlightB_ : inFlightA_;
    FaultInjector& inj = fromA ? ab_ : ba_;
    (fromA ? a : b).poll(now, [&](std::span<const uint8_t> p) {
      if (inFlight >= room) return false;
      any = true;
      if (pcap) pcap->write(p, now);
      if (filter && !filter(fromA, p)) return true;
      Instant& busy = fromA ? busyAB_ : busyBA_;
      for (auto& q : inj.pass(p)) {
        Instant leaves = now;
        if (rate > 0) {
          busy = std::max(busy, now) + Duration(int64_t(double(q.size()) * 1e9 / rate));
          leaves = busy;
        }
        wire_.emplace(leaves + latency, std::pair{fromA, std::move(q)});
        ++inFlight;
      }
      return true;
    });
    return any;
  }

  FaultInjector ab_, ba_;
  std::multimap<Instant, std::pair<bool, std::vector<uint8_t>>> wire_;
  size_t inFlightA_ = 0, inFlightB_ = 0;
  Instant busyAB_{}, busyBA_{};
};

// A byte pattern that shows misplaced bytes.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x);
  }
  return v;
}

// Accepts every connection request (or refuses them) and echoes each stream back, shutting
// its sending side after the peer's end of stream.
struct EchoOwner {
  bool refuseAll = false;
  bool reading = true;  // false: stop reading, so the window closes
  size_t pendingSeen = 0, connections = 0, resets = 0, closed = 0;
  std::map<Handle, std::vector<uint8_t>> backlog;

  void pump(Stack& s, Handle h, Instant now) {
    auto& q = backlog[h];
    uint8_t buf[16384];
    while (reading) {
      size_t n = s.read(h, buf);
      if (n == 0) break;
      q.insert(q.end(), buf, buf + n);
    }
    while (!q.empty()) {
      size_t n = s.write(h, q);
      if (n == 0) break;
      q.erase(q.begin(), q.begin() + std::ptrdiff_t(n));
    }
    if (reading && q.empty() && s.readClosed(h)) s.shutdownWrite(h);
    (void)now;
  }
  void operator()(Stack& s, const Event& e, Instant now) {
    if (e.udp) return;
    if (e.events & kPending) {
      ++pendingSeen;
      if (refuseAll)
        s.refuse(e.handle);
      else if (s.accept(e.handle, now))
        ++connections;
      return;
    }
    if (e.events & (kReset | kClosed)) {
      (e.events & kReset) ? ++resets : ++closed;
      backlog.erase(e.handle);
      s.release(e.handle);
      return;
    }
    pump(s, e.handle, now);
  }
};

// Sends `data`, shuts its sending side, and collects what comes back.
struct SenderOwner {
  std::vector<uint8_t> data, got;
  size_t sent = 0;
  bool eof = false, reset = false, closed = false, connected = false;
  Handle h = 0;

  void pump(Stack& s) {
    while (sent < data.size()) {
      size_t n = s.write(h, std::span(data).subspan(sent));
      if (n == 0) break;
      sent += n;
    }
    if (sent == data.size()) s.shutdownWrite(h);
    uint8_t buf[16384];
    for (size_t n; (n = s.read(h, buf)) > 0;) got.insert(got.end(), buf, buf + n);
    if (s.readClosed(h)) eof = true;
  }
  void operator()(Stack& s, const Event& e) {
    if (e.udp || e.handle != h) return;
    if (e.events & kConnected) connected = true;
    if (e.events & kReset) reset = true;
    if (!(e.events & kReset)) pump(s);
    if (e.events & (kReset | kClosed)) {
      closed = closed || (e.events & kClosed);
      s.release(h);
    }
  }
};

}  // namespace nv::netstack::testing
