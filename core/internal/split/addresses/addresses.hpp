// The split router's reserved addresses and the tests of which addresses may go direct.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"

namespace nv::split {

extern const IPAddr dns4;    // 192.0.2.53, the virtual resolver
extern const IPAddr dns6;    // fd4e:6572:6176::53
extern const IPAddr local4;  // 192.0.2.54, placeholder source without a tunnel IPv4 address
extern const IPAddr local6;  // fd4e:6572:6176::54
extern const Prefix alias4;  // 198.18.0.0/15
extern const Prefix alias6;  // fd4e:6572:6176:1::/96
extern const Prefix nat64;   // 64:ff9b::/96
extern const Prefix global6; // 2000::/3
// Never direct targets, in this order.
const std::array<Prefix, 14>& special();

inline const Error ErrMissingAddresses = makeError("missing tunnel addresses or resolvers");
inline const Error ErrReservedAddress = makeError("reserved split routing address");

bool isAlias(const IPAddr& a);
// Whether the address may be dialed directly or given an alias.
bool publicTarget(const IPAddr& a);
// The tunnel addresses and resolvers of a launch profile; null when both are acceptable.
Error ValidateAddresses(std::span<const IPAddr> addresses, std::span<const IPAddr> resolvers);
// The address the operating system addressed, from the local half of a stack's flow
// identifier: 4 bytes IPv4, 16 bytes IPv6, anything else the invalid address.
std::pair<IPAddr, uint16_t> destination(std::span<const uint8_t> localAddress, uint16_t localPort);

}  // namespace nv::split
