// The physical network path, sans I/O: the paths that one ranking source and one source per
// interface type report, the selection step that picks one physical interface from them, and
// PhysicalPathSelection, which decides whether a new choice is another network (switchPath) or
// the same network in a changed state (check). The netlink side (netlink_source.hpp) and any
// event loop feed it; nothing here reads the system.
//
// Linux meanings of a path (link_state.hpp makes them from rtnetlink):
// - a link is satisfied when it is up with carrier, has an address and a default route;
// - the ranking follows default-route metrics;
// - Wi-Fi and cellular links are told by sysfs, other Ethernet-type links (veth included) are
//   wired; loopback, bridges and TUN devices are never candidates;
// - gateways are the gateways of the link's default routes (update() keeps the IPv4 ones);
// - two paths are equal when the link's addresses, gateways, MTU and flags are.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/ip.hpp"

namespace nv::path {

enum class PhysicalPathAction { switchPath, check };

enum class InterfaceType { wired, wifi, cellular };
// "ethernet", "wifi", "cellular".
const char* linkName(InterfaceType t);

struct PathInterface {
  int64_t index = 0;
  std::string name;
  InterfaceType type = InterfaceType::wired;
  bool operator==(const PathInterface&) const = default;
};

// A gateway as a path reports it: a host-and-port endpoint, or none for endpoints of any other
// kind.
struct GatewayEndpoint {
  std::optional<AddrPort> hostPort;
  bool operator==(const GatewayEndpoint&) const = default;
};

struct NetworkPath {
  bool satisfied = false;
  std::vector<PathInterface> interfaces;  // the available interfaces, preferred first
  std::set<InterfaceType> used;           // the interface types the path uses
  std::vector<GatewayEndpoint> gateways;
  // The link the path leads over.
  std::vector<Prefix> addresses;  // sorted
  uint32_t mtu = 0;
  uint32_t flags = 0;

  bool uses(InterfaceType t) const { return used.count(t) != 0; }
  // The link's state only: the status and the interface list decide the choice, not whether
  // the chosen network changed.
  bool operator==(const NetworkPath& o) const {
    return addresses == o.addresses && gateways == o.gateways && mtu == o.mtu && flags == o.flags;
  }
};

// The last choice and the action a new one means.
template <class Path>
struct PhysicalPathSelection {
  std::optional<uint32_t> index;
  std::optional<Path> path;
  std::set<std::array<uint8_t, 4>> ipv4Gateways;

  std::optional<PhysicalPathAction> update(uint32_t newIndex, std::optional<Path> newPath,
                                           const std::vector<GatewayEndpoint>& gateways) {
    std::set<std::array<uint8_t, 4>> v4;
    for (const auto& g : gateways)
      if (g.hostPort && g.hostPort->addr().is4()) v4.insert(g.hostPort->addr().bytes4());
    std::optional<PhysicalPathAction> action;
    if (!index || *index != newIndex) {
      action = PhysicalPathAction::switchPath;
    } else if (newIndex == 0) {
      action = std::nullopt;
    } else if (!ipv4Gateways.empty() && !v4.empty() && disjoint(ipv4Gateways, v4)) {
      action = PhysicalPathAction::switchPath;
    } else if (path.has_value() != newPath.has_value() || (path && !(*path == *newPath))) {
      action = PhysicalPathAction::check;
    }
    index = newIndex;
    path = std::move(newPath);
    ipv4Gateways = std::move(v4);
    return action;
  }

 private:
  static bool disjoint(const std::set<std::array<uint8_t, 4>>& a, const std::set<std::array<uint8_t, 4>>& b) {
    for (const auto& x : a)
      if (b.count(x)) return false;
    return true;
  }
};

// What the observer reports: the index (0 when no interface is usable), the link name of its
// type (none then) and the action.
struct PathChange {
  uint32_t index = 0;
  std::optional<std::string> linkName;
  PhysicalPathAction action = PhysicalPathAction::switchPath;
  bool operator==(const PathChange&) const = default;
};

// The four reports of one moment: the ranking path and the path of each type.
struct PathReports {
  NetworkPath ranking;
  std::map<InterfaceType, NetworkPath> typed;
};

// The observer's state: the reports so far and the last choice. Each report runs the
// selection step and returns the change to report, if any; nothing after cancel().
class PhysicalPathState {
 public:
  static constexpr InterfaceType kTypes[] = {InterfaceType::wired, InterfaceType::wifi, InterfaceType::cellular};

  std::optional<PathChange> ranking(const NetworkPath& p);
  std::optional<PathChange> typed(InterfaceType t, const NetworkPath& p);
  // Every report of one moment taken together, then one selection step: a netlink snapshot
  // changes the ranking and a type's path at once, and stepping between them would pair one
  // link with another link's path.
  std::optional<PathChange> all(const PathReports& r);
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  std::optional<PathChange> step();

  std::optional<std::vector<PathInterface>> preferred_;
  std::map<InterfaceType, NetworkPath> paths_;
  PhysicalPathSelection<NetworkPath> selection_;
  bool cancelled_ = false;
};

}  // namespace nv::path
