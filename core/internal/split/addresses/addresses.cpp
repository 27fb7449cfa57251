/*
 * Holds the split router's fixed addresses and decides which addresses may be direct targets,
 * which are reserved, and how raw flow bytes become an address. The namespace-level constants are
 * parsed at start-up, and the range tests build on them. isAlias() serves both publicTarget() and
 * ValidateAddresses(), so the alias ranges are refused in both places.
 */
#include "core/internal/split/addresses/addresses.hpp"

#include <cstring>

namespace nv::split {
namespace {
// Dereferences the parse result unchecked, so pass only literals that are known to parse.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }
Prefix pfx(const char* s) { return *Prefix::parse(s); }
}  // namespace

const IPAddr dns4 = ip("192.0.2.53");
const IPAddr dns6 = ip("fd4e:6572:6176::53");
const IPAddr local4 = ip("192.0.2.54");
const IPAddr local6 = ip("fd4e:6572:6176::54");
const Prefix alias4 = pfx("198.18.0.0/15");
const Prefix alias6 = pfx("fd4e:6572:6176:1::/96");
const Prefix nat64 = pfx("64:ff9b::/96");
const Prefix global6 = pfx("2000::/3");

const std::array<Prefix, 14>& special() {
  static const std::array<Prefix, 14> list = {
      pfx("0.0.0.0/8"),     pfx("100.64.0.0/10"), pfx("192.0.0.0/24"),  pfx("192.0.2.0/24"),
      pfx("192.88.99.0/24"), pfx("198.51.100.0/24"), pfx("203.0.113.0/24"), pfx("240.0.0.0/4"),
      pfx("2001::/32"),      pfx("2001:2::/48"),   pfx("2001:db8::/32"), pfx("2002::/16"),
      pfx("3fff::/20"),      pfx("fec0::/10"),
  };
  return list;
}

bool isAlias(const IPAddr& a) { return alias4.contains(a) || alias6.contains(a); }

bool publicTarget(const IPAddr& a) {
  if (!a.isGlobalUnicast()) return false;
  if (a.isPrivate()) return false;
  if (a.is4in6()) return false;
  if (isAlias(a)) return false;
  if (nat64.contains(a)) return publicTarget(IPAddr::v4(a.bytes4()));
  if (a.is6() && !global6.contains(a)) return false;
  for (const auto& p : special())
    if (p.contains(a)) return false;
  return true;
}

Error ValidateAddresses(std::span<const IPAddr> addresses, std::span<const IPAddr> resolvers) {
  if (addresses.empty() || resolvers.empty()) return ErrMissingAddresses;
  auto reserved = [](const IPAddr& a) {
    return !a.valid() || a == dns4 || a == dns6 || a == local4 || a == local6 || isAlias(a);
  };
  for (const auto& a : addresses)
    if (reserved(a)) return ErrReservedAddress;
  for (const auto& a : resolvers)
    if (reserved(a)) return ErrReservedAddress;
  return nullptr;
}

std::pair<IPAddr, uint16_t> destination(std::span<const uint8_t> local, uint16_t port) {
  if (local.size() == 4) return {IPAddr::v4({local[0], local[1], local[2], local[3]}), port};
  if (local.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), local.data(), 16);
    return {IPAddr::v6(b), port};
  }
  return {IPAddr(), port};
}

}  // namespace nv::split
