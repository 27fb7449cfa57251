// Arbitrary packets into a promiscuous stack whose owner accepts, reads, writes and
// releases everything: nothing may crash, and once every handle is released and the timers
// have run out, no flow may be left.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "core/internal/netstack/stack.hpp"
#include "core/internal/netstack/wire.hpp"

using namespace nv::netstack;
using namespace std::chrono_literals;

namespace {

// Rewrites the checksums of a plain IPv4 or IPv6 TCP/UDP packet, so the fuzzer reaches the
// state machines instead of stopping at checksum checks.
void fixChecksums(std::vector<uint8_t>& p) {
  namespace w = nv::netstack::wire;
  if (p.size() < 20) return;
  size_t hl, proto;
  if ((p[0] >> 4) == 4) {
    hl = size_t(p[0] & 15) * 4;
    if (hl < 20 || hl > p.size()) return;
    w::put16(&p[10], 0);
    w::put16(&p[10], w::fold(w::sum(std::span(p.data(), hl))));
    if (w::be16(&p[6]) & 0x3fff) return;  // a fragment
    proto = p[9];
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    hl = 40;
    proto = p[6];
  } else {
    return;
  }
  auto ip = w::parseIp(p);
  if (!ip || ip->payload.size() < 8) return;
  size_t off = size_t(ip->payload.data() - p.data());
  size_t ck = proto == w::kTcp ? 16 : proto == w::kUdp ? 6 : 0;
  if (!ck || (proto == w::kTcp && ip->payload.size() < 20)) return;
  if (proto == w::kUdp) w::put16(&p[off + 4], uint16_t(ip->payload.size()));
  w::put16(&p[off + ck], 0);
  uint16_t c = w::fold(w::sum(ip->payload, w::pseudoSum(ip->src, ip->dst, uint8_t(proto), uint32_t(ip->payload.size()))));
  w::put16(&p[off + ck], proto == w::kUdp && c == 0 ? 0xffff : c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config c;
  c.promiscuous = true;
  c.seed = 1;
  c.recvBuffer = 4096;
  c.sendBuffer = 4096;
  Stack s(c);
  Instant now{};
  std::set<Handle> tcp, udp;
  auto owner = [&] {
    for (auto e = s.nextEvent(); e; e = s.nextEvent()) {
      if (e->udp) {
        udp.insert(e->handle);
        while (auto d = s.udpRecv(e->handle)) s.udpSend(e->handle, *d);
        continue;
      }
      tcp.insert(e->handle);
      if (e->events & kPending) {
        if (e->handle % 3 == 0)
          s.refuse(e->handle);
        else
          s.accept(e->handle, now);
      }
      uint8_t buf[512];
      while (s.read(e->handle, buf) > 0) {
      }
      s.write(e->handle, std::span<const uint8_t>(buf, 100));
      if (s.readClosed(e->handle)) s.shutdownWrite(e->handle);
      if (e->events & (kClosed | kReset)) {
        s.release(e->handle);
        tcp.erase(e->handle);
      }
    }
  };
  auto drain = [&] { s.poll(now, [](std::span<const uint8_t>) { return true; }); };
  // Each packet: two length bytes, then the packet; a zero length advances the clock, and
  // the top bit asks for the packet's checksums to be made right.
  size_t i = 0;
  while (i + 2 <= size) {
    size_t n = size_t(data[i] & 0x7f) << 8 | data[i + 1];
    bool fix = data[i] & 0x80;
    i += 2;
    if (n == 0) {
      now += 250ms;
    } else {
      n = std::min(n, size - i);
      std::vector<uint8_t> p(data + i, data + i + n);
      if (fix) fixChecksums(p);
      s.input(p, now);
      i += n;
    }
    owner();
    drain();
    owner();
  }
  for (Handle h : tcp) s.release(h);
  for (Handle h : udp) s.udpRelease(h);
  for (int k = 0; k < 100000 && s.nextDeadline(); ++k) {
    now = std::max(now, *s.nextDeadline());
    drain();
    while (auto e = s.nextEvent()) {
    }
  }
  if (s.tcpCount() != 0 || s.udpCount() != 0) std::abort();
  return 0;
}
