/*
 * Checks IPv4 and IPv6 headers, builds packets, and swaps the addresses of an IPv4 packet in
 * place. For a swap, replace4 returns the sum of the changed words and adjust applies it to the
 * checksums that cover them, so a payload is not summed again. An ICMP error makes rewrite call
 * itself once on the quoted packet, whose own delta then corrects the outer ICMP checksum.
 */
#include "core/internal/packet/packet.hpp"

#include <cstring>

#include "core/base/byte_order.hpp"
#include "core/base/checksum.hpp"

namespace nv::packet {

namespace {

// Wraps carries back into the low 16 bits. One pass may not do: 0x1FFFE gives 0xFFFF + 1 =
// 0x10000, and the second pass gives 1.
uint16_t fold(uint32_t s) {
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// RFC 1624 eqn. 3 over the word at p with the summed change delta; returns the change made
// to the checksum word itself, for an enclosing ICMP message.
uint32_t adjust(uint8_t* p, uint32_t delta, bool udp) {
  uint16_t old = be16(p);
  // Zero means the UDP sender computed no checksum, so it stays zero and no change is reported.
  if (udp && old == 0) return 0;
  // With 0x0A00 replaced by 0x6440 the delta is 0xF5FF + 0x6440 = 0x15A3F, folded 0x5A40; an old
  // checksum of 0x1234 gives 0xEDCB + 0x5A40, folded 0x480C, and so 0xB7F3.
  uint16_t sum = fold(static_cast<uint32_t>(static_cast<uint16_t>(~old)) + fold(delta));
  uint16_t now = static_cast<uint16_t>(~sum);
  if (udp && now == 0) now = 0xFFFF;
  put16(p, now);
  return static_cast<uint32_t>(static_cast<uint16_t>(~old)) + now;
}

// Replaces the 4-byte address at p word by word; returns the summed change.
uint32_t replace4(uint8_t* p, const std::array<uint8_t, 4>& to) {
  uint32_t d = 0;
  for (int i = 0; i < 4; i += 2) {
    uint16_t old = be16(p + i);
    uint16_t now = static_cast<uint16_t>(to[i] << 8 | to[i + 1]);
    // An equal word would add 0xFFFF, harmless to a checksum but not zero, and callers take zero
    // to mean that nothing needs adjusting.
    if (old == now) continue;
    put16(p + i, now);
    d += static_cast<uint16_t>(~old);
    d += now;
  }
  return d;
}

bool equals4(const uint8_t* p, const IPAddr& a) {
  if (!a.is4()) return false;
  auto b = a.bytes4();
  return std::memcmp(p, b.data(), 4) == 0;
}

struct Rewrite {
  bool ok = false;
  uint32_t delta = 0;
};

Rewrite rewrite(uint8_t* p, size_t n, const IPv4Endpoints& f, const IPv4Endpoints& t, bool out,
                bool nested) {
  Rewrite r;
  if (n < 20 || (p[0] >> 4) != 4) return r;
  size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (hl < 20) return r;
  size_t l = std::min<size_t>(n, be16(p + 2));
  if (l < hl) return r;
  if (!t.Host.is4()) return r;

  uint8_t* first = out ? p + 12 : p + 16;
  uint8_t* second = out ? p + 16 : p + 12;
  if (!equals4(first, f.Host)) return r;
  uint32_t a = replace4(first, t.Host.bytes4());
  if (t.Gateway.valid() && t.Gateway.is4() && equals4(second, f.Gateway)) a += replace4(second, t.Gateway.bytes4());
  if (a) r.delta += a + adjust(p + 10, a, false);

  uint8_t* pl = p + hl;
  size_t plen = l - hl;
  size_t frag = static_cast<size_t>(be16(p + 6) & 0x1FFF) * 8;
  uint8_t proto = p[9];
  if (proto == 1 && !nested && frag == 0) {
    if (plen < 8) return r;
    uint8_t type = pl[0];
    if (type != 3 && type != 4 && type != 5 && type != 11 && type != 12) {
      r.ok = true;
      return r;
    }
    uint8_t* q = pl + 8;
    size_t qn = plen - 8;
    // The rest of the quote is in a later fragment, out of reach. The quoted header plus 18 bytes,
    // 38 for a header without options, must be here so that a TCP checksum at bytes 16-17 can be
    // corrected.
    if (be16(p + 6) & 0x2000) {
      if (qn < 20 || qn < static_cast<size_t>(q[0] & 0x0F) * 4 + 18) return r;
    }
    // The error quotes a packet that went the other way, so the end matched and the end left to
    // the gateway change places; nested stops any deeper descent.
    Rewrite inner = rewrite(q, qn, f, t, !out, true);
    if (!inner.ok) return r;
    uint32_t v = inner.delta;
    if (type == 5 && t.Gateway.valid() && t.Gateway.is4() && equals4(pl + 4, f.Gateway))
      v += replace4(pl + 4, t.Gateway.bytes4());
    if (v) r.delta += v + adjust(pl + 2, fold(v), false);
    r.ok = true;
    return r;
  }
  size_t c = 0;
  switch (proto) {
    case 6: c = 16; break;
    case 17: case 33: case 136: c = 6; break;
    default: r.ok = true; return r;
  }
  // In a fragment at offset 8 the TCP checksum lies at 16 - 8 = 8 and needs 10 payload bytes. One
  // in another fragment or beyond the end of a cut quote is skipped, and the packet is still
  // accepted.
  if (a && c >= frag && c - frag + 2 <= plen) r.delta += adjust(pl + (c - frag), a, proto == 17);
  r.ok = true;
  return r;
}

}  // namespace

// Keep these tests in step with Addresses; the fuzz target traps when the two disagree.
bool Valid(std::span<const uint8_t> p) {
  if (p.size() < 20 || p.size() > 65535) return false;
  switch (p[0] >> 4) {
    case 4: {
      size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
      return hl >= 20 && p.size() >= hl && be16(p.data() + 2) == p.size();
    }
    case 6:
      return p.size() >= 40 && be16(p.data() + 4) == p.size() - 40;
    default:
      return false;
  }
}

AddressInfo Addresses(std::span<const uint8_t> p) {
  AddressInfo info;
  if (p.size() < 20 || p.size() > 65535) return info;
  switch (p[0] >> 4) {
    case 4: {
      size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
      if (hl < 20 || p.size() < hl || be16(p.data() + 2) != p.size()) return info;
      info.source = IPAddr::v4({p[12], p[13], p[14], p[15]});
      info.destination = IPAddr::v4({p[16], p[17], p[18], p[19]});
      info.valid = true;
      return info;
    }
    case 6: {
      if (p.size() < 40 || be16(p.data() + 4) != p.size() - 40) return info;
      std::array<uint8_t, 16> s, d;
      std::memcpy(s.data(), p.data() + 8, 16);
      std::memcpy(d.data(), p.data() + 24, 16);
      info.source = IPAddr::v6(s);
      info.destination = IPAddr::v6(d);
      info.valid = true;
      return info;
    }
    default:
      return info;
  }
}

std::vector<uint8_t> Datagram(const IPAddr& src, const IPAddr& dst, uint8_t protocol,
                              std::span<const uint8_t> payload) {
  std::vector<uint8_t> p;
  if (src.is4()) {
    p.assign(payload.size() + 20, 0);
    p[0] = 0x45;
    put16(p.data() + 2, static_cast<uint16_t>(payload.size() + 20));
    p[8] = 64;
    p[9] = protocol;
    auto s = src.bytes4();
    auto d = dst.bytes4();
    std::memcpy(p.data() + 12, s.data(), 4);
    std::memcpy(p.data() + 16, d.data(), 4);
    // Needs the other header fields in place and bytes 10-11 still zero from assign.
    put16(p.data() + 10, internetChecksum({p.data(), 20}));
    if (!payload.empty()) std::memcpy(p.data() + 20, payload.data(), payload.size());
  } else {
    p.assign(payload.size() + 40, 0);
    p[0] = 0x60;
    put16(p.data() + 4, static_cast<uint16_t>(payload.size()));
    p[6] = protocol;
    p[7] = 64;
    std::memcpy(p.data() + 8, src.bytes16().data(), 16);
    std::memcpy(p.data() + 24, dst.bytes16().data(), 16);
    if (!payload.empty()) std::memcpy(p.data() + 40, payload.data(), payload.size());
  }
  return p;
}

bool TranslateIPv4(std::span<uint8_t> p, const IPv4Endpoints& from, const IPv4Endpoints& to, bool outbound) {
  if (p.size() < 20 || be16(p.data() + 2) != p.size()) return false;
  return rewrite(p.data(), p.size(), from, to, outbound, false).ok;
}

}  // namespace nv::packet
