/*
 * Converts between raw IP bytes and header structs, using plain functions that keep no state. On
 * the way in, parseIp picks the IPv4 or IPv6 parser from the first nibble, and the addresses and
 * payload it yields go to parseTcp or parseUdp, which need the addresses because the transport
 * checksum covers them. Payloads in the results are spans into the caller's buffer, so that buffer
 * must outlive them. On the way out, each builder allocates one zero-filled vector, writes the IP
 * header, then the upper-layer message, and fills the checksum last, while its field still holds
 * zero. fragment works on a finished packet and rewrites its header for each piece.
 */
#include "core/internal/netstack/wire.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace nv::netstack::wire {

// An IPv4 address occupies the last four of the 16 bytes, so checksums and headers take just
// those.
static Bytes addrBytes(const IPAddr& a) {
  const auto& b = a.bytes16();
  return a.is4() ? Bytes(b.data() + 12, 4) : Bytes(b.data(), 16);
}

// Returns an unfolded sum, meant as the starting value for onesSum over the segment. One layout
// serves both families: the IPv4 pseudo-header has a 16-bit length, but the upper half of the
// 32-bit one is zero here and adds nothing.
uint32_t pseudoSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, uint32_t length) {
  uint32_t s = onesSum(addrBytes(src));
  s = onesSum(addrBytes(dst), s);
  uint8_t tail[8];
  put32(tail, length);
  tail[4] = tail[5] = tail[6] = 0;
  tail[7] = proto;
  return onesSum(Bytes(tail, 8), s);
}

std::optional<std::pair<uint8_t, size_t>> walk6(Bytes b, uint8_t next, size_t pos) {
  // The pass that returns counts too, so seven skipped headers still lead to a result, while an
  // eighth uses up the loop and yields nothing.
  for (int n = 0; n < 8; ++n) {
    switch (next) {
      case 0:
      case 43:
      case 60:
      case 51: {
        if (pos + 2 > b.size()) return std::nullopt;
        // The authentication header (51) counts 4-byte units less two, the others 8-byte units
        // less one: a length byte of 1 means 12 bytes or 16.
        size_t len = next == 51 ? 4 * (size_t(b[pos + 1]) + 2) : 8 * (size_t(b[pos + 1]) + 1);
        if (pos + len > b.size()) return std::nullopt;
        next = b[pos];
        pos += len;
        break;
      }
      default:
        // A fragment header also ends the walk here, and the caller has to deal with it. The
        // offset may equal the size of b when nothing follows.
        return std::pair{next, pos};
    }
  }
  return std::nullopt;
}

static std::optional<IpPacket> parse4(Bytes b) {
  if (b.size() < 20) return std::nullopt;
  size_t ihl = size_t(b[0] & 0x0f) * 4;
  size_t total = be16(&b[2]);
  // Must come before the checksum and the subspans below, which rely on ihl <= total <= b.size().
  if (ihl < 20 || total < ihl || total > b.size()) return std::nullopt;
  // Summing the header with its stored checksum included folds to zero when the header is intact.
  if (onesFold(onesSum(b.first(ihl))) != 0) return std::nullopt;
  IpPacket p;
  p.version = 4;
  p.src = IPAddr::v4({b[12], b[13], b[14], b[15]});
  p.dst = IPAddr::v4({b[16], b[17], b[18], b[19]});
  p.proto = b[9];
  p.hopLimit = b[8];
  p.whole = b.first(total);
  p.payload = b.subspan(ihl, total - ihl);
  // The low 13 bits count 8-byte units and 0x2000 says more pieces follow: 0x209d is a piece at
  // byte 157 * 8 = 1256 that is not the last.
  uint16_t frag = be16(&b[6]);
  p.moreFragments = frag & 0x2000;
  p.fragOffset = uint32_t(frag & 0x1fff) * 8;
  p.fragment = p.moreFragments || p.fragOffset != 0;
  p.fragId = be16(&b[4]);
  return p;
}

static std::optional<IpPacket> parse6(Bytes b) {
  if (b.size() < 40) return std::nullopt;
  size_t total = 40 + size_t(be16(&b[4]));
  if (total > b.size()) return std::nullopt;  // jumbograms are not supported
  // Cut before the walk, so no extension header can extend into link padding.
  b = b.first(total);
  IpPacket p;
  p.version = 6;
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), &b[8], 16);
  p.src = IPAddr::v6(a);
  std::memcpy(a.data(), &b[24], 16);
  p.dst = IPAddr::v6(a);
  p.hopLimit = b[7];
  p.whole = b;
  auto w = walk6(b, b[6], 40);
  if (!w) return std::nullopt;
  auto [next, pos] = *w;
  if (next == kFragment6) {
    if (pos + 8 > b.size()) return std::nullopt;
    p.fragment = true;
    uint16_t off = be16(&b[pos + 2]);
    // The offset sits above three low bits, so masking them gives bytes without a multiplication:
    // 0x04d1 is offset 1232 with more to come.
    p.fragOffset = off & 0xfff8;
    p.moreFragments = off & 1;
    p.fragId = be32(&b[pos + 4]);
    next = b[pos];
    pos += 8;
    if (!p.moreFragments && p.fragOffset == 0) p.fragment = false;  // an atomic fragment
    // Only an unsplit packet is walked further. The data of a real fragment may start in the
    // middle of a header, so its protocol stays the one named by the fragment header.
    if (!p.fragment) {
      auto w2 = walk6(b, next, pos);
      if (!w2) return std::nullopt;
      std::tie(next, pos) = *w2;
    }
  }
  p.proto = next;
  p.payload = b.subspan(pos);
  return p;
}

std::optional<IpPacket> parseIp(Bytes packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return parse4(packet);
    case 6:
      return parse6(packet);
    default:
      return std::nullopt;
  }
}

// The segment must be exactly the IP payload, because its size enters the pseudo-header sum.
// Padding left at the end would change that sum.
std::optional<TcpSegment> parseTcp(Bytes s, const IPAddr& src, const IPAddr& dst) {
  if (s.size() < 20) return std::nullopt;
  size_t off = size_t(s[12] >> 4) * 4;
  if (off < 20 || off > s.size()) return std::nullopt;
  if (onesFold(onesSum(s, pseudoSum(src, dst, kTcp, uint32_t(s.size())))) != 0) return std::nullopt;
  TcpSegment t;
  auto& h = t.h;
  h.srcPort = be16(&s[0]);
  h.dstPort = be16(&s[2]);
  h.seq = be32(&s[4]);
  h.ack = be32(&s[8]);
  h.flags = s[13] & 0x3f;
  h.window = be16(&s[14]);
  // Kinds 0 (end) and 1 (padding) are single bytes; any other kind carries a length that counts
  // its own two leading bytes.
  for (size_t i = 20; i < off;) {
    uint8_t kind = s[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 2 > off) return std::nullopt;
    size_t len = s[i + 1];
    // A length of 0 would leave i where it is and loop forever, so anything under 2 is refused.
    if (len < 2 || i + len > off) return std::nullopt;
    const uint8_t* v = &s[i + 2];
    // A known option with an unexpected length is skipped like an unknown one: its field stays
    // unset and the segment is still accepted.
    switch (kind) {
      case 2:
        if (len == 4) h.mss = be16(v);
        break;
      case 3:
        // TCP allows a window shift of at most 14, so larger values are lowered instead of
        // refused.
        if (len == 3) h.wscale = std::min<uint8_t>(v[0], 14);
        break;
      case 4:
        if (len == 2) h.sackPermitted = true;
        break;
      case 5:
        if ((len - 2) % 8 == 0) {
          for (size_t k = 0; k < (len - 2) / 8 && k < h.sack.size(); ++k) {
            h.sack[k] = {be32(v + 8 * k), be32(v + 8 * k + 4)};
            h.sackCount = uint8_t(k + 1);
          }
        }
        break;
      default:
        break;
    }
    i += len;
  }
  t.payload = s.subspan(off);
  return t;
}

std::optional<UdpDatagram> parseUdp(Bytes d, const IPAddr& src, const IPAddr& dst) {
  if (d.size() < 8) return std::nullopt;
  size_t len = be16(&d[4]);
  if (len < 8 || len > d.size()) return std::nullopt;
  // The checksum covers only the length the UDP header states, so surplus bytes go first.
  d = d.first(len);
  uint16_t ck = be16(&d[6]);
  if (ck == 0) {
    if (!src.is4()) return std::nullopt;
  } else if (onesFold(onesSum(d, pseudoSum(src, dst, kUdp, uint32_t(len)))) != 0) {
    return std::nullopt;
  }
  return UdpDatagram{be16(&d[0]), be16(&d[2]), d.subspan(8)};
}

size_t ipHeaderLen(const IPAddr& src) { return src.is4() ? 20 : 40; }

// The family of src decides the layout, and dst must be of the same family. The length field has
// 16 bits, so callers must keep the packet within that. IPv6 has no identification field here, so
// id is ignored.
void writeIpHeader(uint8_t* o, const IPAddr& src, const IPAddr& dst, uint8_t proto,
                   size_t payloadLen, uint8_t hopLimit, uint16_t id) {
  if (src.is4()) {
    std::memset(o, 0, 20);
    o[0] = 0x45;
    put16(o + 2, uint16_t(20 + payloadLen));
    put16(o + 4, id);
    o[8] = hopLimit;
    o[9] = proto;
    std::memcpy(o + 12, addrBytes(src).data(), 4);
    std::memcpy(o + 16, addrBytes(dst).data(), 4);
    // The checksum goes in last, over a header whose checksum bytes the memset left at zero.
    put16(o + 10, onesFold(onesSum(Bytes(o, 20))));
  } else {
    std::memset(o, 0, 8);
    o[0] = 0x60;
    put16(o + 4, uint16_t(payloadLen));
    o[6] = proto;
    o[7] = hopLimit;
    std::memcpy(o + 8, src.bytes16().data(), 16);
    std::memcpy(o + 24, dst.bytes16().data(), 16);
  }
}

std::vector<uint8_t> buildTcp(const IPAddr& src, const IPAddr& dst, const TcpHeader& h, Bytes p1,
                              Bytes p2) {
  uint8_t opt[40];
  size_t n = 0;
  if (h.mss) {
    opt[n++] = 2;
    opt[n++] = 4;
    put16(opt + n, *h.mss);
    n += 2;
  }
  if (h.sackPermitted) {
    // Two no-op bytes bring the two-byte option to a multiple of four.
    opt[n++] = 1;
    opt[n++] = 1;
    opt[n++] = 4;
    opt[n++] = 2;
  }
  if (h.wscale) {
    opt[n++] = 1;
    opt[n++] = 3;
    opt[n++] = 3;
    opt[n++] = *h.wscale;
  }
  // Keeps the options within 40 bytes, with 4 set aside for padding, kind and length. After 12
  // bytes of other options (40 - 12 - 4) / 8 = 3 blocks fit; with none before them all 4 do.
  size_t blocks = std::min<size_t>(h.sackCount, (40 - n - 4) / 8);
  if (blocks) {
    opt[n++] = 1;
    opt[n++] = 1;
    opt[n++] = 5;
    opt[n++] = uint8_t(2 + 8 * blocks);
    for (size_t k = 0; k < blocks; ++k) {
      put32(opt + n, h.sack[k].left);
      put32(opt + n + 4, h.sack[k].right);
      n += 8;
    }
  }
  while (n % 4) opt[n++] = 0;
  size_t ip = ipHeaderLen(src), tcp = 20 + n, data = p1.size() + p2.size();
  std::vector<uint8_t> out(ip + tcp + data);
  writeIpHeader(out.data(), src, dst, kTcp, tcp + data, 64, 0);
  uint8_t* t = out.data() + ip;
  put16(t, h.srcPort);
  put16(t + 2, h.dstPort);
  put32(t + 4, h.seq);
  put32(t + 8, h.ack);
  t[12] = uint8_t((tcp / 4) << 4);
  t[13] = h.flags;
  put16(t + 14, h.window);
  std::memcpy(t + 20, opt, n);
  // The pointer of an empty span may be null, which memcpy does not accept even for zero bytes.
  if (!p1.empty()) std::memcpy(t + tcp, p1.data(), p1.size());
  if (!p2.empty()) std::memcpy(t + tcp + p1.size(), p2.data(), p2.size());
  put16(t + 16, onesFold(onesSum(Bytes(t, tcp + data), pseudoSum(src, dst, kTcp, uint32_t(tcp + data)))));
  return out;
}

std::vector<uint8_t> buildUdp(const IPAddr& src, const IPAddr& dst, uint16_t srcPort,
                              uint16_t dstPort, Bytes payload) {
  size_t ip = ipHeaderLen(src), len = 8 + payload.size();
  std::vector<uint8_t> out(ip + len);
  writeIpHeader(out.data(), src, dst, kUdp, len, 64, 0);
  uint8_t* u = out.data() + ip;
  put16(u, srcPort);
  put16(u + 2, dstPort);
  put16(u + 4, uint16_t(len));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint16_t ck = onesFold(onesSum(Bytes(u, len), pseudoSum(src, dst, kUdp, uint32_t(len))));
  // Zero on the wire means no checksum, so a computed zero is sent as 0xffff, which is equal in
  // ones'-complement arithmetic.
  put16(u + 6, ck == 0 ? 0xffff : ck);
  return out;
}

std::vector<uint8_t> buildIcmpError(const IPAddr& from, const IPAddr& to, uint8_t type,
                                    uint8_t code, Bytes offending, size_t quote) {
  size_t q = std::min(quote, offending.size()), ip = ipHeaderLen(from), len = 8 + q;
  std::vector<uint8_t> out(ip + len);
  uint8_t proto = from.is4() ? kIcmp : kIcmp6;
  writeIpHeader(out.data(), from, to, proto, len, 64, 0);
  uint8_t* m = out.data() + ip;
  m[0] = type;
  m[1] = code;
  if (q) std::memcpy(m + 8, offending.data(), q);
  // An ICMPv4 checksum covers the message alone, while ICMPv6 adds the pseudo-header.
  uint32_t base = from.is4() ? 0 : pseudoSum(from, to, kIcmp6, uint32_t(len));
  put16(m + 2, onesFold(onesSum(Bytes(m, len), base)));
  return out;
}

// Expects a packet with a bare 20- or 40-byte header, as the builders here make. IPv4 pieces carry
// only the low 16 bits of id. The result is empty when mtu has no room for headers plus 8 data
// bytes.
std::vector<std::vector<uint8_t>> fragment(std::vector<uint8_t> packet, size_t mtu, uint32_t id) {
  std::vector<std::vector<uint8_t>> out;
  if (packet.size() <= mtu) {
    out.push_back(std::move(packet));
    return out;
  }
  bool v4 = (packet[0] >> 4) == 4;
  size_t hdr = v4 ? 20 : 40;
  size_t extra = v4 ? 0 : 8;  // IPv6 fragment header
  if (mtu < hdr + extra + 8) return out;
  // Offsets are stored in 8-byte units, so every piece but the last must be a multiple of 8. An
  // mtu of 1280 gives 1256 data bytes for IPv4 and 1232 for IPv6.
  size_t chunk = (mtu - hdr - extra) & ~size_t(7);
  uint8_t proto = v4 ? packet[9] : packet[6];
  for (size_t off = hdr; off < packet.size(); off += chunk) {
    size_t n = std::min(chunk, packet.size() - off);
    bool more = off + n < packet.size();
    std::vector<uint8_t> f(hdr + extra + n);
    std::memcpy(f.data(), packet.data(), hdr);
    std::memcpy(f.data() + hdr + extra, packet.data() + off, n);
    uint16_t fo = uint16_t(off - hdr);
    if (v4) {
      put16(&f[2], uint16_t(f.size()));
      put16(&f[4], uint16_t(id));
      put16(&f[6], uint16_t((fo / 8) | (more ? 0x2000 : 0)));
      // The copied header still holds the whole packet's checksum, which must be cleared before
      // summing again.
      put16(&f[10], 0);
      put16(&f[10], onesFold(onesSum(Bytes(f.data(), 20))));
    } else {
      put16(&f[4], uint16_t(f.size() - 40));
      f[6] = kFragment6;
      f[40] = proto;
      f[41] = 0;
      put16(&f[42], uint16_t(fo | (more ? 1 : 0)));
      put32(&f[44], id);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace nv::netstack::wire
