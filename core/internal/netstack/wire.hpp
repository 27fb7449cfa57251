// Pure packet views and builders: every parser checks lengths and checksums and returns
// nothing for a malformed input; builders compute checksums. No state, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/byte_order.hpp"
#include "core/base/checksum.hpp"
#include "core/base/ip.hpp"

namespace nv::netstack::wire {

using Bytes = std::span<const uint8_t>;

inline constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17, kIcmp6 = 58;
inline constexpr uint8_t kFragment6 = 44, kNoNext6 = 59;

// The ones'-complement sum of the pseudo-header of a transport checksum.
uint32_t pseudoSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, uint32_t length);

// An IPv4 or IPv6 packet after the header (and, for IPv6, the extension-header walk).
struct IpPacket {
  int version = 0;
  IPAddr src, dst;
  uint8_t proto = 0;  // upper-layer protocol; for an IPv6 fragment the fragment's next header
  uint8_t hopLimit = 0;
  Bytes payload;      // upper-layer bytes (or fragment data), trailing link padding removed
  Bytes whole;        // the packet from its first header byte to the end of its payload
  bool fragment = false;
  uint32_t fragId = 0;
  uint32_t fragOffset = 0;  // bytes
  bool moreFragments = false;
};

// Checks version, lengths, the IPv4 header checksum and walks IPv6 extension headers
// (hop-by-hop, routing, destination options, fragment, authentication), at most 8 of them.
std::optional<IpPacket> parseIp(Bytes packet);
// Continues an IPv6 walk from `next` at `pos` of `b`; (protocol, offset of its header).
std::optional<std::pair<uint8_t, size_t>> walk6(Bytes b, uint8_t next, size_t pos);

struct SackBlock {
  uint32_t left = 0, right = 0;
};

struct TcpHeader {
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  bool sackPermitted = false;
  uint8_t sackCount = 0;
  std::array<SackBlock, 4> sack{};
};
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct TcpSegment {
  TcpHeader h;
  Bytes payload;
};

// Verifies the checksum over the pseudo-header of src/dst; rejects options that run past
// the header.
std::optional<TcpSegment> parseTcp(Bytes segment, const IPAddr& src, const IPAddr& dst);

struct UdpDatagram {
  uint16_t srcPort = 0, dstPort = 0;
  Bytes payload;
};
// Verifies length and checksum; an IPv4 checksum of 0 means none, an IPv6 one is refused.
std::optional<UdpDatagram> parseUdp(Bytes datagram, const IPAddr& src, const IPAddr& dst);

// Writes an IP header for `payloadLen` upper-layer bytes; returns its length (20 or 40).
size_t ipHeaderLen(const IPAddr& src);
void writeIpHeader(uint8_t* out, const IPAddr& src, const IPAddr& dst, uint8_t proto,
                   size_t payloadLen, uint8_t hopLimit, uint16_t id);

// A whole IP packet carrying one TCP segment; the payload may come in two pieces (a ring).
std::vector<uint8_t> buildTcp(const IPAddr& src, const IPAddr& dst, const TcpHeader& h,
                              Bytes p1 = {}, Bytes p2 = {});
std::vector<uint8_t> buildUdp(const IPAddr& src, const IPAddr& dst, uint16_t srcPort,
                              uint16_t dstPort, Bytes payload);
// An ICMP (IPv4 sender) or ICMPv6 error message from `from` to `to`: 4 zero bytes after
// the type/code/checksum, then at most `quote` bytes of the offending packet.
std::vector<uint8_t> buildIcmpError(const IPAddr& from, const IPAddr& to, uint8_t type,
                                    uint8_t code, Bytes offending, size_t quote);
// Splits an IP packet larger than `mtu` into fragments; packets that fit come back whole.
std::vector<std::vector<uint8_t>> fragment(std::vector<uint8_t> packet, size_t mtu, uint32_t id);

}  // namespace nv::netstack::wire
