// The CONNECT-IP packet filter and hop-limit step on arbitrary packets, the way the session
// runs them (read: filter, then the IPv4 header checksum; write: filter, then forward), and
// the capsule rules on arbitrary payloads. The first byte picks the profile, the direction
// and what the rest is.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/internal/masque/profile.hpp"

using namespace nv;
using namespace nv::masque;

namespace {

const Profile& profile(int which) {
  static const std::vector<Profile> profiles = [] {
    std::vector<IPAddr> many;
    for (int i = 1; i <= 63; ++i) many.push_back(IPAddr::v4(10, 0, 1, uint8_t(i)));
    many.push_back(*IPAddr::parse("2a0a:1::2"));
    return std::vector<Profile>{newProfile({*IPAddr::parse("10.0.0.2")}), newProfile({*IPAddr::parse("fd00::2")}),
                                newProfile({*IPAddr::parse("10.0.0.2"), *IPAddr::parse("fd00::2")}),
                                newProfile(many)};
  }();
  return profiles[size_t(which) % profiles.size()];
}

void check(bool ok) {
  if (!ok) std::abort();
}

void packetPaths(const Profile& p, std::span<const uint8_t> packet, bool server) {
  if (packet.size() > kPacketLimit) return;
  // Read: what passes names a tunnel address on the checked side.
  if (allowed(p, packet, server) && ((packet[0] >> 4) != 4 || ipv4ChecksumOK(packet))) {
    auto a = packetAddresses(packet);
    check(a.ok);
    const IPAddr& mine = server ? a.src : a.dst;
    check(std::find(p.addrs.begin(), p.addrs.end(), mine) != p.addrs.end());
  }
  // Write: forward steps the hop limit down by one and, for IPv4, leaves a header whose
  // checksum verifies; nothing else changes.
  if (!allowed(p, packet, !server)) return;
  std::vector<uint8_t> out(packet.begin(), packet.end());
  bool v6 = (packet[0] >> 4) == 6;
  size_t hop = v6 ? 7 : 8;
  if (!forward(out)) {
    check(packet[hop] < 2);
    return;
  }
  check(out[hop] == packet[hop] - 1);
  if (!v6) check(ipv4ChecksumOK(out));
  for (size_t i = 0; i < out.size(); ++i)
    if (i != hop && (v6 || (i != 10 && i != 11))) check(out[i] == packet[i]);
}

void capsuleRules(const Profile& p, uint64_t type, std::span<const uint8_t> payload) {
  Capsule c{type, {payload.begin(), payload.end()}};
  Error err = validate(p, c);
  check(!err || err == errProfile);
  // An accepted assignment names every address of the profile, each once.
  if (type == kAddressAssign && !err) {
    std::vector<IPAddr> seen;
    std::span<const uint8_t> rest = payload;
    while (!rest.empty()) {
      auto e = parseAddress(rest, &rest);
      check(e.has_value());
      seen.push_back(e->addr);
    }
    check(seen.size() == p.addrs.size());
  }
  if (type == kRouteAdvertisement) check(!err == (c.payload == p.routes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t how = data[0];
  const Profile& p = profile(how & 3);
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (how & 8)
    capsuleRules(p, 1 + (how >> 4) % 4, rest);
  else
    packetPaths(p, rest, how & 4);
  return 0;
}
