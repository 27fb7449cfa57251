// ICMP and ICMPv6 echo messages for the router's echo relay, without I/O: which packets are echo
// requests the relay may take, whether an answer from the physical network matches, and the
// reply packet written back to the operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/ip.hpp"

namespace nv::split {

inline constexpr uint8_t kICMPProtocol = 1;
inline constexpr uint8_t kICMPv6Protocol = 58;
inline constexpr uint8_t kEchoHopLimit = 64;

struct EchoMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  std::vector<uint8_t> data;
};

struct EchoRequest {
  bool v6 = false;
  IPAddr source;
  IPAddr destination;
  EchoMessage echo;
  // The ICMP message as it came, from its type byte to the end of the packet.
  std::vector<uint8_t> message;
};

// An echo request packet: not a fragment, ICMP right after the fixed header (IPv6: no
// extension headers), at least 8 bytes of it, the request type of the family and code 0.
std::optional<EchoRequest> parseEchoRequest(std::span<const uint8_t> packet);

// Reads an ICMP or ICMPv6 message that begins with its type byte; at least 8 bytes.
std::optional<EchoMessage> decodeEcho(std::span<const uint8_t> message);

// The answer from the physical network as the reply to the request: the reply type of the
// family, code 0, the request's sequence number and data; its identifier becomes the request's,
// since the far side's echo may have used another.
std::optional<EchoMessage> matchEchoReply(std::span<const uint8_t> reply, const EchoRequest& req);

// The ICMP message with a fresh checksum: over the message for IPv4, over the IPv6
// pseudo-header (source, destination, length, next header 58) and the message for IPv6.
std::vector<uint8_t> encodeEcho(const EchoMessage& m, const IPAddr& source, const IPAddr& destination);

// The reply packet to the operating system: from the request's destination to its source,
// time to live / hop limit 64. Empty when the reply cannot fit one packet.
std::vector<uint8_t> echoReplyPacket(const EchoRequest& req, const EchoMessage& reply);

}  // namespace nv::split
