// The host's changes to the network, through rtnetlink with libnl-route-3: the TUN link's MTU,
// state and addresses, and the routes that take all traffic into it. Every route the host adds
// carries its own protocol number, so that what a killed host left is told apart from
// everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ip.hpp"

struct nl_sock;

namespace nv::tunnel {

// The protocol number of the host's routes (rtnetlink's RTPROT_*, from the range free for
// routing daemons).
inline constexpr uint8_t kRouteProtocol = 0x4e;

struct Route {
  Prefix destination;
  int link = 0;
  std::optional<IPAddr> source;
  bool operator==(const Route&) const = default;
};

// The routes that take every destination of both families into the link: two halves of each
// address space, more specific than any default route, so that the physical default routes
// stay for the engine's interface-bound sockets. IPv6 goes in too when the link has no IPv6
// address, so that it cannot leave beside the tunnel.
std::vector<Route> captureRoutes(int link, const std::vector<IPAddr>& addresses);

class Netlink {
 public:
  // An rtnetlink socket in the calling thread's network namespace. Throws std::system_error.
  Netlink();
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // 0 when no link has the name.
  int linkIndex(const std::string& name);
  // Sets the MTU and brings the link up. Throws std::system_error.
  void bringUp(int link, uint32_t mtu);
  // Adds a host address (/32 or /128, without duplicate detection). Throws std::system_error.
  void addAddress(int link, const IPAddr& address);
  // False when the link did not hold the address.
  bool deleteAddress(int link, const IPAddr& address);
  // Throws std::system_error; an existing equal route is no error.
  void addRoute(const Route& route);
  // False when there was no such route.
  bool deleteRoute(const Route& route);
  // Every route of the main table with the host's protocol number.
  std::vector<Route> hostRoutes();
  // False when there was no such link.
  bool deleteLink(int link);

 private:
  nl_sock* sock_ = nullptr;
};

}  // namespace nv::tunnel
