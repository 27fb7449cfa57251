// The address profile a CONNECT-IP session expects, the capsule rules that hold it to the
// server's assignment and routes, and the packet filter. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"
#include "core/internal/masque/capsule.hpp"
#include "core/internal/masque/errors.hpp"

namespace nv::masque {

inline constexpr size_t kPacketLimit = 1280;

struct Profile {
  std::vector<IPAddr> addrs;
  std::vector<uint8_t> routes;  // the exact ROUTE_ADVERTISEMENT payload expected
};

// 1 to 64 distinct global unicast addresses, none IPv4-mapped.
bool validAddresses(const std::vector<IPAddr>& addrs);
Profile newProfile(const std::vector<IPAddr>& addrs);
// An ADDRESS_ASSIGN payload that names exactly the profile's addresses, each once.
bool matchAddrs(const Profile& p, std::span<const uint8_t> payload);
// One capsule against the profile: null or errProfile.
Error validate(const Profile& p, const Capsule& c);

// The source and destination of a well-formed IPv4 or IPv6 packet.
struct PacketAddrs {
  IPAddr src, dst;
  bool ok = false;
};
PacketAddrs packetAddresses(std::span<const uint8_t> packet);
// Whether the packet may pass: with checkSource the source must be a tunnel address, else
// the destination.
bool allowed(const Profile& p, std::span<const uint8_t> packet, bool checkSource);
// Hop-limit step of an outgoing packet (in place); false when it must be dropped.
bool forward(std::span<uint8_t> packet);
// The IPv4 header checksum verifies.
bool ipv4ChecksumOK(std::span<const uint8_t> packet);

}  // namespace nv::masque
