// IP packet header operations shared by the engine: recognising a packet and its addresses,
// building a packet around a payload, and moving an IPv4 packet between two address pairs
// with incremental checksum updates. Pure functions over whole packets; no state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/ip.hpp"

namespace nv::packet {

// An address pair: this end and the peer or router on the other side.
struct IPv4Endpoints {
  IPAddr Host;
  IPAddr Gateway;  // invalid (zero): leave the second address alone
};

struct AddressInfo {
  IPAddr source;
  IPAddr destination;
  bool valid = false;
};

// One well-formed IPv4 or IPv6 header whose length field matches the buffer exactly.
AddressInfo Addresses(std::span<const uint8_t> packet);
// Whether Addresses accepts the packet, for code that needs no address of it.
bool Valid(std::span<const uint8_t> packet);

// A new packet: the source's family decides the header; transport checksums are the
// caller's business.
std::vector<uint8_t> Datagram(const IPAddr& source, const IPAddr& destination, uint8_t protocol,
                              std::span<const uint8_t> payload);

// Rewrites an IPv4 packet in place from pair `from` to pair `to`. Outbound: the source is
// this end's address; inbound: the destination is. ICMP errors have their quoted packet
// rewritten the other way round. False: refused (the packet may be partly rewritten).
bool TranslateIPv4(std::span<uint8_t> packet, const IPv4Endpoints& from, const IPv4Endpoints& to,
                   bool outbound);

}  // namespace nv::packet
