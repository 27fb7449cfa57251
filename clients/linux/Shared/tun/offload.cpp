/*
 * Converts between virtio-net frames, which may carry one large TCP packet, and plain IP packets
 * with finished checksums. splitFrame goes one way: it validates a frame, then cuts it into
 * segments or copies its single packet. Coalescer goes the other way: inspect classifies each
 * packet, sameFlow and continues decide whether it extends an open chain, and a second pass writes
 * one frame per chain. Both directions append to a PacketBuffer and share the checksum helpers,
 * which add up partial sums in 64 bits and fold them at the end. The joining rules mirror what
 * splitFrame does to each segment, so cutting a joined frame gives its packets back.
 */
#include "clients/linux/Shared/tun/offload.hpp"

#include <algorithm>
#include <cstring>

namespace nv::tun {

namespace {

constexpr uint8_t kFIN = 0x01, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void putLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Checksums are summed and stored in memory order, so no word is ever swapped.
void storeChecksum(uint8_t* at, uint16_t memoryOrder) { std::memcpy(at, &memoryOrder, 2); }
uint16_t loadChecksum(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}

// The pseudo header's protocol and length words.
uint64_t pseudoTail(uint8_t protocol, size_t length) {
  // Only the low 16 bits of the length are kept, which is enough for packets up to kMaxPacket. For
  // TCP with 1020 bytes the words are 00 06 03 FC.
  const uint8_t t[4] = {0, protocol, uint8_t(length >> 8), uint8_t(length)};
  return checksumAdd(t);
}

uint64_t pseudoAddresses(const uint8_t* ip, bool v4) {
  // The source and destination addresses lie side by side: bytes 12 to 19 in IPv4, 8 to 39 in
  // IPv6.
  return v4 ? checksumAdd({ip + 12, 8}) : checksumAdd({ip + 8, 32});
}

// ~sum as stored; never 0xFFFF, the other spelling of zero.
uint16_t finish(uint64_t sum) { return uint16_t(~checksumFold(sum)); }

}  // namespace

VnetHeader VnetHeader::read(std::span<const uint8_t, kVnetHeaderBytes> in) {
  VnetHeader h;
  h.flags = in[0];
  h.gsoType = in[1];
  h.headerLength = le16(&in[2]);
  h.gsoSize = le16(&in[4]);
  h.checksumStart = le16(&in[6]);
  h.checksumOffset = le16(&in[8]);
  return h;
}

void VnetHeader::write(std::span<uint8_t, kVnetHeaderBytes> out) const {
  out[0] = flags;
  out[1] = gsoType;
  putLE16(&out[2], headerLength);
  putLE16(&out[4], gsoSize);
  putLE16(&out[6], checksumStart);
  putLE16(&out[8], checksumOffset);
}

std::span<uint8_t> PacketBuffer::append(size_t n) {
  // Storage at least doubles when it grows and is never cut back, so reused space can still hold
  // bytes of earlier entries: callers must write every byte they asked for. Growth may move the
  // storage, which is why entries are kept as offsets and why a span from an earlier append must
  // not be used afterwards.
  if (bytes_.size() < used_ + n) bytes_.resize(std::max(used_ + n, bytes_.size() * 2));
  spans_.emplace_back(used_, n);
  used_ += n;
  return {bytes_.data() + used_ - n, n};
}

void PacketBuffer::dropLast() {
  // Needs at least one entry, as does shrinkLast.
  used_ -= spans_.back().second;
  spans_.pop_back();
}

void PacketBuffer::shrinkLast(size_t n) {
  auto& last = spans_.back();
  // An n beyond the entry's size changes nothing. With used_ at 300 and a last entry of 100 bytes,
  // n = 40 leaves used_ at 240, so the next append starts right behind the kept bytes.
  used_ -= last.second - std::min(n, last.second);
  last.second = std::min(n, last.second);
}

// Adding 32-bit words gives the same folded result as adding 16-bit ones, because the fold brings
// the upper half back onto the lower. Sums of several pieces may be added together only if each
// piece starts at an even offset of the whole.
uint64_t checksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    sum += uint64_t(a) + b;
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t a;
    std::memcpy(&a, p, 2);
    sum += a;
  }
  // An odd last byte counts as a word whose second byte in memory is zero.
  if (n) {
    uint16_t a = 0;
    std::memcpy(&a, p, 1);
    sum += a;
  }
  return sum;
}

// Carries are added back in until none is left: 0x1FFFF becomes 0x10000, then 1.
uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

bool transportChecksumValid(std::span<const uint8_t> p) {
  if (p.size() < 20) return false;
  bool v4 = p[0] >> 4 == 4;
  size_t l4;
  uint8_t proto;
  if (v4) {
    l4 = size_t(p[0] & 15) * 4;
    proto = p[9];
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    l4 = 40;
    proto = p[6];
  } else {
    return false;
  }
  // The header length is checked before anything behind it is read: 20 bytes for TCP, 8 for UDP.
  if ((proto != 6 && proto != 17) || l4 < 20 || l4 + (proto == 6 ? 20 : 8) > p.size()) return false;
  if (proto == 17 && v4 && loadChecksum(&p[l4 + 6]) == 0) return true;  // none sent
  uint64_t s = pseudoAddresses(p.data(), v4) + pseudoTail(proto, p.size() - l4) + checksumAdd(p.subspan(l4));
  // The stored checksum is part of the sum, so a correct packet folds to all ones.
  return checksumFold(s) == 0xFFFF;
}

bool splitFrame(std::span<const uint8_t> frame, PacketBuffer& out) {
  // At least one packet byte must follow the header, since pkt[0] is read without a further check.
  // Every check comes before the first append, which is what keeps out untouched on failure.
  if (frame.size() <= kVnetHeaderBytes || frame.size() > kMaxFrame) return false;
  const auto h = VnetHeader::read(frame.first<kVnetHeaderBytes>());
  const auto pkt = frame.subspan(kVnetHeaderBytes);
  // The ECN bit may accompany a TCP type, so it is masked off before the comparisons.
  const uint8_t gso = h.gsoType & uint8_t(~VnetHeader::kGsoECN);

  if (gso == VnetHeader::kGsoNone) {
    size_t start = h.checksumStart, at = start + h.checksumOffset;
    bool partial = h.flags & VnetHeader::kNeedsChecksum;
    if (partial && (start >= pkt.size() || at + 2 > pkt.size())) return false;
    auto d = out.append(pkt.size());
    std::memcpy(d.data(), pkt.data(), pkt.size());
    if (partial) {
      // The field holds the pseudo header's sum; the rest is ours to add.
      uint16_t c = finish(checksumAdd(d.subspan(start)));
      bool udp = h.checksumOffset == 6 && ((d[0] >> 4 == 4 && d.size() >= 20 && d[9] == 17) ||
                                           (d[0] >> 4 == 6 && d.size() >= 40 && d[6] == 17));
      if (udp && c == 0) c = 0xFFFF;  // a UDP checksum of zero means none
      storeChecksum(&d[at], c);
    }
    return true;
  }
  if (gso != VnetHeader::kGsoTCPv4 && gso != VnetHeader::kGsoTCPv6) return false;

  const bool v4 = gso == VnetHeader::kGsoTCPv4;
  if (pkt.size() < (v4 ? 20u : 40u) || pkt[0] >> 4 != (v4 ? 4 : 6)) return false;
  size_t l4;
  if (v4) {
    l4 = size_t(pkt[0] & 15) * 4;
    // The mask covers the more-fragments bit and the fragment offset; don't-fragment (0x4000) is
    // allowed through.
    if (l4 < 20 || pkt[9] != 6 || (get16(&pkt[6]) & 0x3FFF) != 0) return false;
    if ((h.flags & VnetHeader::kNeedsChecksum) && h.checksumStart != l4) return false;
  } else {
    // Extension headers are walked by the kernel, which tells where TCP starts.
    l4 = (h.flags & VnetHeader::kNeedsChecksum) ? h.checksumStart : 40;
    if (l4 < 40 || (l4 == 40 && pkt[6] != 6)) return false;
  }
  if (l4 + 20 > pkt.size()) return false;
  const size_t thl = size_t(pkt[l4 + 12] >> 4) * 4;
  const size_t hl = l4 + thl;
  const size_t mss = h.gsoSize;
  // A zero mss would divide by zero below.
  if (thl < 20 || hl > pkt.size() || mss == 0) return false;

  const size_t payload = pkt.size() - hl;
  // Rounds up, and a frame without payload still yields one packet. With 3000 payload bytes and an
  // mss of 1448 there are 3 segments: 1448, 1448 and 104 bytes.
  const size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  const uint16_t id = get16(&pkt[4]);
  const uint32_t seq = get32(&pkt[l4 + 4]);
  const uint8_t flags = pkt[l4 + 13];
  const uint64_t addresses = pseudoAddresses(pkt.data(), v4);
  for (size_t j = 0; j < count; ++j) {
    const size_t len = std::min(mss, payload - j * mss);
    // The append may move the storage of out, so frame must not point into it.
    auto d = out.append(hl + len);
    std::memcpy(d.data(), pkt.data(), hl);
    std::memcpy(d.data() + hl, pkt.data() + hl + j * mss, len);
    if (v4) {
      put16(&d[2], uint16_t(hl + len));
      // Identifications count up by one per segment and wrap at 16 bits; continues expects the
      // same numbering.
      put16(&d[4], uint16_t(id + j));
      d[10] = d[11] = 0;
      // Has to follow the length and identification updates, with the checksum field zeroed, as it
      // sums them all.
      storeChecksum(&d[10], finish(checksumAdd(d.first(l4))));
    } else {
      // The IPv6 length field leaves out the fixed 40-byte header but includes any extension
      // headers.
      put16(&d[4], uint16_t(hl + len - 40));
    }
    put32(&d[l4 + 4], uint32_t(seq + j * mss));
    uint8_t f = flags;
    // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR stays on
    // the first alone.
    if (j + 1 < count) f &= uint8_t(~(kFIN | kPSH));
    if (j > 0) f &= uint8_t(~kCWR);
    d[l4 + 13] = f;
    d[l4 + 16] = d[l4 + 17] = 0;
    storeChecksum(&d[l4 + 16], finish(addresses + pseudoTail(6, thl + len) + checksumAdd(d.subspan(l4))));
  }
  return true;
}

namespace {

using Segment = Coalescer::Segment;

// Returns early with the fields filled so far. A packet that is tcp but not joinable still matters
// to coalesce, because it ends its flow's open chain.
Segment inspect(std::span<const uint8_t> p) {
  Segment s;
  if (p.size() < 20 || p.size() > kMaxPacket) return s;
  if (p[0] >> 4 == 4) {
    s.v4 = true;
    s.l4 = size_t(p[0] & 15) * 4;
    // The length field must match the packet's size exactly, since a joined frame has nowhere to
    // keep trailing bytes.
    if (s.l4 < 20 || get16(&p[2]) != p.size() || p[9] != 6 || (get16(&p[6]) & 0x3FFF) != 0) return s;
  } else if (p[0] >> 4 == 6) {
    s.l4 = 40;
    if (p.size() < 40 || size_t(get16(&p[4])) + 40 != p.size() || p[6] != 6) return s;
  } else {
    return s;
  }
  if (s.l4 + 20 > p.size()) return s;
  s.tcp = true;
  const size_t thl = size_t(p[s.l4 + 12] >> 4) * 4;
  s.hl = s.l4 + thl;
  // Segments without payload, such as bare acknowledgements, are not joined.
  if (thl < 20 || s.hl >= p.size()) return s;
  s.payload = p.size() - s.hl;
  s.seq = get32(&p[s.l4 + 4]);
  s.flags = p[s.l4 + 13];
  if (s.flags != kACK && s.flags != (kACK | kPSH)) return s;
  if (s.v4) {
    s.id = get16(&p[4]);
    // Options would be copied into every segment; a checksum in its other spelling (0xFFFF)
    // would come back changed.
    if (s.l4 != 20 || loadChecksum(&p[10]) == 0xFFFF || checksumFold(checksumAdd(p.first(20))) != 0xFFFF) return s;
  }
  // A wrong checksum must not become right: the kernel recomputes those of a joined frame.
  uint64_t sum = pseudoAddresses(p.data(), s.v4) + pseudoTail(6, p.size() - s.l4) + checksumAdd(p.subspan(s.l4));
  // finish never produces 0xFFFF, so a packet carrying it could not be restored byte for byte.
  if (loadChecksum(&p[s.l4 + 16]) == 0xFFFF || checksumFold(sum) != 0xFFFF) return s;
  s.joinable = true;
  return s;
}

// Both packets must have tcp set, or the four port bytes at l4 may not exist.
bool sameFlow(std::span<const uint8_t> a, const Segment& sa, std::span<const uint8_t> b, const Segment& sb) {
  if (sa.v4 != sb.v4) return false;
  bool addresses = sa.v4 ? std::memcmp(&a[12], &b[12], 8) == 0 : std::memcmp(&a[8], &b[8], 32) == 0;
  return addresses && std::memcmp(&a[sa.l4], &b[sb.l4], 4) == 0;
}

// Whether b may follow the segments of a frame whose first packet is a and whose segments
// so far are `count`, with `payload` bytes: every header field the kernel copies from the
// first segment into each must already be equal.
bool continues(std::span<const uint8_t> a, const Segment& sa, size_t count, size_t payload,
               std::span<const uint8_t> b, const Segment& sb) {
  if (!sb.joinable || sb.hl != sa.hl || sb.payload > sa.payload) return false;
  if (sa.hl + payload + sb.payload > kMaxPacket) return false;
  // Sequence numbers wrap at 32 bits: 0xFFFFFF00 plus 1000 bytes is continued by 0x2E8.
  if (sb.seq != uint32_t(sa.seq + payload)) return false;
  if (sa.v4) {
    // Compares version, header length and type of service, then don't-fragment, then time to live.
    if (std::memcmp(&a[0], &b[0], 2) != 0 || (a[6] & 0x40) != (b[6] & 0x40) || a[8] != b[8]) return false;
    if (sb.id != uint16_t(sa.id + count)) return false;
  } else {
    // Version, traffic class and flow label, then the hop limit.
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7]) return false;
  }
  const size_t t = sa.l4;
  // Acknowledgement, data offset, window, urgent pointer and options; ports are the flow's.
  return std::memcmp(&a[t + 8], &b[t + 8], 5) == 0 && std::memcmp(&a[t + 14], &b[t + 14], 2) == 0 &&
         std::memcmp(&a[t + 18], &b[t + 18], sa.hl - t - 18) == 0;
}

}  // namespace

// The first pass links packets into chains by index, the second writes the frames, in order of
// each chain's first packet. Frames are appended to whatever the buffer already holds.
void Coalescer::coalesce(std::span<const std::span<const uint8_t>> packets, PacketBuffer& frames) {
  auto& segs = segs_;
  segs.resize(packets.size());
  items_.clear();
  open_.clear();
  next_.assign(packets.size(), SIZE_MAX);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto p = packets[i];
    Segment& s = segs[i] = inspect(p);
    size_t found = SIZE_MAX;  // the open item of this packet's flow, in open_
    if (s.tcp) {
      // A flow has at most one open item, because a packet that does not extend it closes it
      // before starting its own.
      for (size_t k = 0; k < open_.size(); ++k) {
        const Item& it = items_[open_[k]];
        if (sameFlow(packets[it.head], segs[it.head], p, s)) {
          found = k;
          break;
        }
      }
    }
    if (found != SIZE_MAX) {
      Item& it = items_[open_[found]];
      if (continues(packets[it.head], segs[it.head], it.count, it.payload, p, s)) {
        next_[it.tail] = i;
        it.tail = i;
        ++it.count;
        it.payload += s.payload;
        // A shorter segment or a PSH can only come last, as cutting makes all but the last segment
        // full-sized and clears their PSH.
        if ((s.flags & kPSH) || s.payload < segs[it.head].payload) {
          it.open = false;
          open_.erase(open_.begin() + std::ptrdiff_t(found));
        }
        continue;
      }
      // Whatever follows in this flow must not overtake what came before.
      items_[open_[found]].open = false;
      open_.erase(open_.begin() + std::ptrdiff_t(found));
    }
    bool open = s.joinable && !(s.flags & kPSH);
    items_.push_back(Item{i, i, 1, s.payload, open});
    if (open) open_.push_back(items_.size() - 1);
  }

  for (const Item& it : items_) {
    const auto first = packets[it.head];
    if (it.count == 1) {
      auto d = frames.append(kVnetHeaderBytes + first.size());
      // A zeroed header means no segmentation and no checksum to complete, so the packet passes as
      // it is.
      std::memset(d.data(), 0, kVnetHeaderBytes);
      std::memcpy(d.data() + kVnetHeaderBytes, first.data(), first.size());
      continue;
    }
    const Segment& s = segs[it.head];
    const size_t total = s.hl + it.payload;
    auto d = frames.append(kVnetHeaderBytes + total);
    VnetHeader h;
    h.flags = VnetHeader::kNeedsChecksum;
    h.gsoType = s.v4 ? VnetHeader::kGsoTCPv4 : VnetHeader::kGsoTCPv6;
    h.headerLength = uint16_t(s.hl);
    // The head's payload is the cut size, since no later segment is larger.
    h.gsoSize = uint16_t(s.payload);
    h.checksumStart = uint16_t(s.l4);
    h.checksumOffset = 16;
    h.write(d.first<kVnetHeaderBytes>());
    uint8_t* ip = d.data() + kVnetHeaderBytes;
    std::memcpy(ip, first.data(), s.hl);
    uint8_t* at = ip + s.hl;
    for (size_t k = it.head;; k = next_[k]) {
      std::memcpy(at, packets[k].data() + s.hl, segs[k].payload);
      at += segs[k].payload;
      if (k == it.tail) break;
    }
    if (s.v4) {
      put16(ip + 2, uint16_t(total));
      ip[10] = ip[11] = 0;
      storeChecksum(ip + 10, finish(checksumAdd({ip, 20})));
    } else {
      put16(ip + 4, uint16_t(total - 40));
    }
    // A PSH closes its chain, so only the tail can carry one.
    ip[s.l4 + 13] = uint8_t(kACK | (segs[it.tail].flags & kPSH));
    // The kernel adds the segment itself to the pseudo header's sum, per segment.
    storeChecksum(ip + s.l4 + 16, checksumFold(pseudoAddresses(ip, s.v4) + pseudoTail(6, total - s.l4)));
  }
}

}  // namespace nv::tun
