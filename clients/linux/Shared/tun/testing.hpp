// Test aid: TCP and UDP packets with valid checksums, built to order.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "clients/linux/Shared/tun/offload.hpp"

namespace nv::tun::testing {

using Bytes = std::vector<uint8_t>;

// The defaults make a 100-byte IPv4 segment, and a test overrides what matters to it. id and df
// affect IPv4 alone, since ipHeader does not put them into an IPv6 header.
struct TcpSpec {
  bool v6 = false;
  uint8_t src = 2, dst = 1;  // last byte of 10.201.0.x or fd21::x
  uint8_t dstNet = 0;        // else the destination is 10.<dstNet>.0.x or fd21:0:0:<dstNet>00::x
  uint16_t sport = 40000, dport = 5201;
  uint32_t seq = 1000, ack = 77;
  uint16_t id = 1;
  uint8_t flags = 0x10;  // ACK
  uint16_t window = 512;
  // At most 40 bytes: the TCP length field counts 4-byte words in four bits, so the header ends at
  // 60.
  Bytes options;  // a multiple of four bytes
  size_t payload = 100;
  uint8_t ttl = 64;
  bool df = true;
};

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The checksum field must still be zero when the sum is taken. Storing the complement makes a
// later sum over the same bytes, checksum included, fold to 0xFFFF, which ipv4HeaderValid tests
// for.
inline void setChecksum(uint8_t* at, uint64_t sum) {
  uint16_t c = uint16_t(~checksumFold(sum));
  std::memcpy(at, &c, 2);
}

// Payload byte k of a segment at sequence seq: the stream's byte seq + k.
inline uint8_t streamByte(uint32_t at) { return uint8_t(at * 2654435761u >> 24); }

// Takes the length from p, so p must already have its full size: 20 header and 100 payload bytes
// give {0, proto, 0, 120}. The same four bytes serve IPv6, whose wider fields would add just zeros
// at these lengths.
inline uint64_t pseudo(const Bytes& p, bool v6, uint8_t proto, size_t l4) {
  const uint8_t t[4] = {0, proto, uint8_t((p.size() - l4) >> 8), uint8_t(p.size() - l4)};
  return checksumAdd(v6 ? std::span<const uint8_t>(&p[8], 32) : std::span<const uint8_t>(&p[12], 8)) + checksumAdd(t);
}

inline Bytes ipHeader(bool v6, uint8_t src, uint8_t dst, uint8_t proto, size_t l4len, uint16_t id, uint8_t ttl,
                      bool df, uint8_t dstNet = 0) {
  Bytes p(v6 ? 40 : 20);
  if (v6) {
    p[0] = 0x60;
    // IPv6 states the length after its 40-byte header, whereas IPv4 states that of the whole
    // packet.
    put16(&p[4], uint16_t(l4len));
    p[6] = proto;
    p[7] = ttl;
    p[8] = 0xfd, p[9] = 0x21, p[23] = src;
    p[24] = 0xfd, p[25] = 0x21, p[30] = dstNet, p[39] = dst;
  } else {
    p[0] = 0x45;
    put16(&p[2], uint16_t(20 + l4len));
    put16(&p[4], id);
    p[6] = df ? 0x40 : 0;
    p[8] = ttl;
    p[9] = proto;
    p[12] = 10, p[13] = 201, p[15] = src;
    p[16] = 10, p[17] = dstNet ? dstNet : 201, p[19] = dst;
    // Comes last, once the other header fields are set.
    setChecksum(&p[10], checksumAdd(p));
  }
  return p;
}

inline Bytes tcpPacket(const TcpSpec& s) {
  const size_t thl = 20 + s.options.size();
  Bytes p = ipHeader(s.v6, s.src, s.dst, 6, thl + s.payload, s.id, s.ttl, s.df, s.dstNet);
  const size_t l4 = p.size();
  p.resize(l4 + thl + s.payload);
  // Taken after the resize, which may move the buffer. The added bytes are zero, the checksum
  // field among them.
  uint8_t* t = &p[l4];
  put16(t, s.sport);
  put16(t + 2, s.dport);
  t[4] = uint8_t(s.seq >> 24), t[5] = uint8_t(s.seq >> 16), t[6] = uint8_t(s.seq >> 8), t[7] = uint8_t(s.seq);
  t[8] = uint8_t(s.ack >> 24), t[9] = uint8_t(s.ack >> 16), t[10] = uint8_t(s.ack >> 8), t[11] = uint8_t(s.ack);
  // The length in 4-byte words goes into the upper half: 32 bytes give 8, stored as 0x80.
  t[12] = uint8_t(thl / 4 << 4);
  t[13] = s.flags;
  put16(t + 14, s.window);
  if (!s.options.empty()) std::memcpy(t + 20, s.options.data(), s.options.size());
  // The content follows the sequence number, also past its wrap to 0, so cut and rebuilt segments
  // compare equal.
  for (size_t k = 0; k < s.payload; ++k) t[thl + k] = streamByte(uint32_t(s.seq + k));
  setChecksum(t + 16, pseudo(p, s.v6, 6, l4) + checksumAdd(std::span<const uint8_t>(p).subspan(l4)));
  return p;
}

inline Bytes udpPacket(bool v6, size_t payload, uint16_t dport = 53) {
  Bytes p = ipHeader(v6, 2, 1, 17, 8 + payload, 9, 64, true);
  const size_t l4 = p.size();
  p.resize(l4 + 8 + payload);
  put16(&p[l4], 33000);
  put16(&p[l4 + 2], dport);
  put16(&p[l4 + 4], uint16_t(8 + payload));
  for (size_t k = 0; k < payload; ++k) p[l4 + 8 + k] = uint8_t(k);
  setChecksum(&p[l4 + 6], pseudo(p, v6, 17, l4) + checksumAdd(std::span<const uint8_t>(p).subspan(l4)));
  return p;
}

// The size test comes first, so p[0] is not read from an empty span.
inline bool ipv4HeaderValid(std::span<const uint8_t> p) {
  return p.size() >= 20 && checksumFold(checksumAdd(p.first(size_t(p[0] & 15) * 4))) == 0xFFFF;
}

// A frame with a zero header in front of the packet.
inline Bytes plainFrame(std::span<const uint8_t> p) {
  Bytes f(kVnetHeaderBytes);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

}  // namespace nv::tun::testing
