// From the kernel's links, addresses and default routes to the four path reports, with the
// Linux meanings listed in physical_path.hpp. Plain records in, reports out: the netlink
// source fills the records, tests write them by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clients/linux/Shared/path/physical_path.hpp"

namespace nv::path {

struct LinkRecord {
  int index = 0;
  std::string name;
  unsigned hardware = 0;  // ARPHRD_*
  std::string kind;       // rtnetlink's link kind ("veth", "bridge", "tun", ...), empty for none
  uint32_t flags = 0;     // IFF_*, with IFF_LOWER_UP for carrier
  uint32_t mtu = 0;
};

struct AddressRecord {
  int index = 0;
  Prefix prefix;
  int scope = 0;       // RT_SCOPE_*
  uint32_t flags = 0;  // IFA_F_*
};

// One next hop of a default route of the main table.
struct DefaultRoute {
  int index = 0;
  IPAddr gateway;  // invalid when the route has none
  uint32_t metric = 0;
};

struct LinkSnapshot {
  std::vector<LinkRecord> links;
  std::vector<AddressRecord> addresses;
  std::vector<DefaultRoute> routes;
};

// The type of a link that may carry the physical path, or none for links that never do.
using LinkClassifier = std::function<std::optional<InterfaceType>(const LinkRecord&)>;

// Loopback, bridges and TUN/TAP devices: none. Then sysfs under root: "wireless" or "phy80211"
// makes Wi-Fi, DEVTYPE=wwan in "uevent" cellular; any other Ethernet-type link is wired.
std::optional<InterfaceType> classifyLink(const LinkRecord& link, const std::string& sysfsRoot = "/sys/class/net");

// A link is satisfied when it is up with carrier, has a global address that is not tentative
// and a default route. The ranking lists the satisfied candidate links by their lowest
// default-route metric (then by index); each type's path lists its satisfied links the same
// way and describes the first of them.
PathReports reportsFrom(const LinkSnapshot& s, const LinkClassifier& classify);

}  // namespace nv::path
