// Arbitrary packets into a promiscuous stack whose owner accepts, reads, writes, opens
// connections of its own and releases everything: nothing may crash, and once every handle
// is released and the timers have run out, no flow may be left.
//
// Input: one byte of settings (bits 0-1 the buffer size, 4 KiB to 1 MiB; bits 2-3 the MTU;
// bit 4 an owner that fills the send buffer instead of writing 100 bytes), then records:
//   0bFR....00, 2-byte length, packet  a packet (F: redo its checksums; R: its TCP
//                                      acknowledgment counts from the stack's initial
//                                      sequence number of that flow, so that handshakes
//                                      and acknowledgments of sent data can be reached)
//   0bxxxx..01                         the clock moves on by 250 ms times 1 + bits 2-5
//   0bV.....10, 2-byte port            the owner opens a connection from 203.0.113.9 (V:
//                                      2001:db8::9) port 50000 to 10.0.0.2 (fd00::2) at
//                                      that port, the seeds' peer
//   0b......11                         the owner shuts the sending side of every
//                                      connection
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include "core/internal/netstack/stack.hpp"
#include "core/internal/netstack/wire.hpp"

using namespace nv;
using namespace nv::netstack;
using namespace std::chrono_literals;
namespace w = nv::netstack::wire;

namespace {

const IPAddr kPeer4 = *IPAddr::parse("10.0.0.2"), kOwn4 = *IPAddr::parse("203.0.113.9");
const IPAddr kPeer6 = *IPAddr::parse("fd00::2"), kOwn6 = *IPAddr::parse("2001:db8::9");
constexpr size_t kBuffers[] = {4096, 64 << 10, 1 << 20, 4096};
constexpr size_t kMtus[] = {1500, 1280, 9000, 576};

// Where the TCP header of a plain IPv4 or IPv6 packet starts, or 0.
size_t tcpOffset(const std::vector<uint8_t>& p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4 && p[9] == w::kTcp && !(be16(&p[6]) & 0x3fff)) {
    size_t hl = size_t(p[0] & 15) * 4;
    return hl >= 20 && p.size() >= hl + 20 ? hl : 0;
  }
  if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == w::kTcp) return 40;
  return 0;
}

// Rewrites the checksums of a plain IPv4 or IPv6 TCP/UDP packet, so the fuzzer reaches the
// state machines instead of stopping at checksum checks.
void fixChecksums(std::vector<uint8_t>& p) {
  if (p.size() < 20) return;
  size_t hl, proto;
  if ((p[0] >> 4) == 4) {
    hl = size_t(p[0] & 15) * 4;
    if (hl < 20 || hl > p.size()) return;
    put16(&p[10], 0);
    put16(&p[10], onesFold(onesSum(std::span(p.data(), hl))));
    if (be16(&p[6]) & 0x3fff) return;  // a fragment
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
  if (proto == w::kUdp) put16(&p[off + 4], uint16_t(ip->payload.size()));
  put16(&p[off + ck], 0);
  uint16_t c = onesFold(onesSum(ip->payload, w::pseudoSum(ip->src, ip->dst, uint8_t(proto), uint32_t(ip->payload.size()))));
  put16(&p[off + ck], proto == w::kUdp && c == 0 ? 0xffff : c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Config c;
  c.promiscuous = true;
  c.seed = 1;
  c.recvBuffer = c.sendBuffer = kBuffers[data[0] & 3];
  c.mtu = kMtus[(data[0] >> 2) & 3];
  bool fill = data[0] & 16;
  Stack s(c);
  Instant now{};
  std::set<Handle> tcp, udp;
  // The stack's initial sequence number per flow, read from the SYNs it sends.
  std::map<FlowId, uint32_t> iss;
  std::vector<uint8_t> chunk(fill ? c.sendBuffer : 100, 0x5a);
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
      uint8_t buf[4096];
      while (s.read(e->handle, buf) > 0) {
      }
      s.write(e->handle, chunk);
      if (s.readClosed(e->handle)) s.shutdownWrite(e->handle);
      if (e->events & (kClosed | kReset)) {
        s.release(e->handle);
        tcp.erase(e->handle);
      }
    }
  };
  auto drain = [&] {
    s.poll(now, [&](std::span<const uint8_t> p) {
      auto ip = w::parseIp(p);
      if (ip && ip->proto == w::kTcp) {
        auto seg = w::parseTcp(ip->payload, ip->src, ip->dst);
        if (seg && (seg->h.flags & w::kSyn)) iss[FlowId{ip->src, seg->h.srcPort, ip->dst, seg->h.dstPort}] = seg->h.seq;
      }
      return true;
    });
  };
  size_t i = 1;
  while (i < size) {
    uint8_t op = data[i++];
    switch (op & 3) {
      case 0: {
        if (i + 2 > size) {
          i = size;
          break;
        }
        size_t n = std::min<size_t>(size_t(data[i]) << 8 | data[i + 1], size - i - 2);
        i += 2;
        std::vector<uint8_t> p(data + i, data + i + n);
        i += n;
        if (size_t t = (op & 0x40) ? tcpOffset(p) : 0) {
          auto ip = w::parseIp(p);
          if (ip) {
            FlowId f{ip->dst, be16(&p[t + 2]), ip->src, be16(&p[t])};
            if (auto it = iss.find(f); it != iss.end()) put32(&p[t + 8], be32(&p[t + 8]) + it->second);
          }
        }
        if (op & 0x80) fixChecksums(p);
        s.input(p, now);
        break;
      }
      case 1:
        now += 250ms * (1 + ((op >> 2) & 15));
        break;
      case 2: {
        if (i + 2 > size) {
          i = size;
          break;
        }
        uint16_t port = uint16_t(data[i] << 8 | data[i + 1]);
        i += 2;
        bool v6 = op & 0x80;
        if (auto h = s.connect({v6 ? kOwn6 : kOwn4, 50000, v6 ? kPeer6 : kPeer4, port}, now)) tcp.insert(*h);
        break;
      }
      case 3:
        for (Handle h : tcp) s.shutdownWrite(h);
        break;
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
