/*
 * Builds the address and route profile a session expects, then judges capsules and IP packets
 * against it. newProfile encodes the routes once, so validate can compare bytes instead of parsing
 * ranges. allowed relies on packetAddresses to check a packet's shape before it looks at the
 * addresses. ipv4ChecksumOK and forward index the header without length checks, so a packet must
 * pass that filter first. Nothing is remembered between calls.
 */
#include "core/internal/masque/profile.hpp"

#include <algorithm>
#include <array>

namespace nv::masque {

bool validAddresses(const std::vector<IPAddr>& addrs) {
  if (addrs.empty() || addrs.size() > 64) return false;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const auto& a = addrs[i];
    if (!a.isGlobalUnicast() || a.is4in6()) return false;
    for (size_t j = 0; j < i; ++j)
      if (addrs[j] == a) return false;
  }
  return true;
}

Profile newProfile(const std::vector<IPAddr>& addrs) {
  Profile p;
  p.addrs = addrs;
  bool v4 = std::any_of(addrs.begin(), addrs.end(), [](const IPAddr& a) { return a.is4(); });
  bool v6 = std::any_of(addrs.begin(), addrs.end(), [](const IPAddr& a) { return a.is6(); });
  // The IPv4 range goes first whatever the order of addrs, because validate compares this payload
  // byte for byte.
  if (v4) appendRange(p.routes, {IPAddr::v4(0, 0, 0, 0), IPAddr::v4(255, 255, 255, 255), 0});
  if (v6) {
    std::array<uint8_t, 16> ones;
    ones.fill(0xff);
    appendRange(p.routes, {IPAddr::v6({}), IPAddr::v6(ones), 0});
  }
  return p;
}

bool matchAddrs(const Profile& p, std::span<const uint8_t> payload) {
  std::vector<IPAddr> seen;
  while (!payload.empty()) {
    auto e = parseAddress(payload, &payload);
    // The prefix must cover the whole address, 32 bits for IPv4 or 128 for IPv6, so a /24 fails
    // even when its address is in the profile.
    if (!e || e->requestId != 0 || e->prefixLen != e->addr.bitLen()) return false;
    if (std::find(p.addrs.begin(), p.addrs.end(), e->addr) == p.addrs.end()) return false;
    if (std::find(seen.begin(), seen.end(), e->addr) != seen.end()) return false;
    seen.push_back(e->addr);
  }
  // Each entry was found in the profile and none repeats, so equal counts mean equal sets,
  // provided p.addrs itself holds no duplicates.
  return seen.size() == p.addrs.size();
}

Error validate(const Profile& p, const Capsule& c) {
  switch (c.type) {
    case kAddressAssign:
      return matchAddrs(p, c.payload) ? nullptr : errProfile;
    case kAddressRequest:
      return errProfile;
    case kRouteAdvertisement:
      return c.payload == p.routes ? nullptr : errProfile;
    default:
      return nullptr;
  }
}

PacketAddrs packetAddresses(std::span<const uint8_t> b) {
  PacketAddrs out;
  if (b.size() < 20 || b.size() > 65535) return out;
  int v = b[0] >> 4;
  if (v == 4) {
    size_t ihl = size_t(b[0] & 0x0f) * 4;
    size_t total = size_t(b[2]) << 8 | b[3];
    // The stated length must equal the span exactly, so truncated packets and trailing bytes both
    // fail.
    if (ihl < 20 || b.size() < ihl || total != b.size()) return out;
    out.src = IPAddr::v4(std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]});
    out.dst = IPAddr::v4(std::array<uint8_t, 4>{b[16], b[17], b[18], b[19]});
    out.ok = true;
  } else if (v == 6) {
    if (b.size() < 40) return out;
    size_t plen = size_t(b[4]) << 8 | b[5];
    if (plen != b.size() - 40) return out;
    std::array<uint8_t, 16> s, d;
    std::copy(b.begin() + 8, b.begin() + 24, s.begin());
    std::copy(b.begin() + 24, b.begin() + 40, d.begin());
    out.src = IPAddr::v6(s);
    out.dst = IPAddr::v6(d);
    out.ok = true;
  }
  return out;
}

bool allowed(const Profile& p, std::span<const uint8_t> packet, bool checkSource) {
  auto a = packetAddresses(packet);
  if (!a.ok) return false;
  if (!a.src.isGlobalUnicast() || !a.dst.isGlobalUnicast() || a.src.is4in6() || a.dst.is4in6()) return false;
  const IPAddr& mine = checkSource ? a.src : a.dst;
  return std::find(p.addrs.begin(), p.addrs.end(), mine) != p.addrs.end();
}

namespace {
uint16_t headerSum(std::span<const uint8_t> h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) sum += uint32_t(h[i]) << 8 | h[i + 1];
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
}  // namespace

bool ipv4ChecksumOK(std::span<const uint8_t> packet) {
  size_t ihl = size_t(packet[0] & 0x0f) * 4;
  // The sum includes the stored checksum, its own complement, so an intact header folds to 0xffff.
  return headerSum(packet.first(ihl)) == 0xffff;
}

bool forward(std::span<uint8_t> p) {
  if ((p[0] >> 4) == 6) {
    if (p[7] < 2) return false;
    --p[7];
    return true;
  }
  if (p[8] < 2) return false;
  --p[8];
  size_t ihl = size_t(p[0] & 0x0f) * 4;
  // The old checksum must be zeroed before summing, or it would be counted into the new one.
  p[10] = p[11] = 0;
  uint16_t c = static_cast<uint16_t>(~headerSum(std::span<const uint8_t>(p).first(ihl)));
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  return true;
}

}  // namespace nv::masque
