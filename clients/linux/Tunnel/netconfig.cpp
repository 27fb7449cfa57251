/*
 * Applies the tunnel's link, address and route changes through one rtnetlink socket and finds the
 * host's own routes again. Adding and deleting a route both go through build, so a deletion
 * describes the route just as it was added. libnl reports failures as negative codes; these become
 * system_error, except where a missing or already present object is an accepted outcome.
 */
#include "clients/linux/Tunnel/netconfig.hpp"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace nv::tunnel {

namespace {

[[noreturn]] void fail(int nlerr, const char* what) {
  // libnl's codes are its own; the text says which.
  throw std::system_error(EIO, std::generic_category(), std::string(what) + ": " + nl_geterror(nlerr));
}

struct AddrDeleter {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
using Addr = std::unique_ptr<nl_addr, AddrDeleter>;

Addr toNl(const IPAddr& a, int bits) {
  nl_addr* out = a.is4() ? nl_addr_build(AF_INET, a.bytes4().data(), 4) : nl_addr_build(AF_INET6, a.bytes16().data(), 16);
  if (!out) throw std::system_error(ENOMEM, std::generic_category(), "nl_addr_build");
  nl_addr_set_prefixlen(out, bits);
  return Addr(out);
}

std::optional<IPAddr> fromNl(nl_addr* a) {
  if (!a) return std::nullopt;
  auto* p = static_cast<const uint8_t*>(nl_addr_get_binary_addr(a));
  if (nl_addr_get_family(a) == AF_INET && nl_addr_get_len(a) == 4) return IPAddr::v4({p[0], p[1], p[2], p[3]});
  if (nl_addr_get_family(a) == AF_INET6 && nl_addr_get_len(a) == 16) {
    std::array<uint8_t, 16> b;
    std::copy(p, p + 16, b.begin());
    return IPAddr::v6(b);
  }
  // libnl can give a default route's destination as an address of length zero. It becomes the
  // family's all-zero address, and hostRoutes adds the prefix length of 0.
  if (nl_addr_get_len(a) == 0) return nl_addr_get_family(a) == AF_INET ? IPAddr::v4(0u) : IPAddr::v6({});
  return std::nullopt;
}

struct RouteDeleter {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
using RoutePtr = std::unique_ptr<rtnl_route, RouteDeleter>;

// The family is set before the destination, which libnl checks against it. The scope is link
// because the next hop is a device without a gateway. The route takes its own references to the
// addresses, so dst and src may release theirs.
RoutePtr build(const Route& r) {
  RoutePtr route(rtnl_route_alloc());
  if (!route) throw std::system_error(ENOMEM, std::generic_category(), "rtnl_route_alloc");
  const IPAddr& a = r.destination.addr();
  rtnl_route_set_family(route.get(), a.is4() ? AF_INET : AF_INET6);
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(route.get(), kRouteProtocol);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  auto dst = toNl(a, r.destination.bits());
  rtnl_route_set_dst(route.get(), dst.get());
  if (r.source) {
    auto src = toNl(*r.source, r.source->is4() ? 32 : 128);
    rtnl_route_set_pref_src(route.get(), src.get());
  }
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, r.link);
  // The route owns the next hop from here and frees it with itself, so nh must not be freed
  // separately.
  rtnl_route_add_nexthop(route.get(), nh);
  return route;
}

}  // namespace

std::vector<Route> captureRoutes(int link, const std::vector<IPAddr>& addresses) {
  std::optional<IPAddr> v4, v6;
  for (const auto& a : addresses) {
    if (a.is4() && !v4) v4 = a;
    if (a.is6() && !v6) v6 = a;
  }
  std::vector<Route> out = {
      {Prefix(IPAddr::v4(0, 0, 0, 0), 1), link, v4},
      {Prefix(IPAddr::v4(128, 0, 0, 0), 1), link, v4},
  };
  std::array<uint8_t, 16> high{};
  // Setting the top bit of the first byte gives 8000::, the start of the upper half; ::/1 and
  // 8000::/1 together cover all of IPv6.
  high[0] = 0x80;
  out.push_back({Prefix(IPAddr::v6({}), 1), link, v6});
  out.push_back({Prefix(IPAddr::v6(high), 1), link, v6});
  return out;
}

Netlink::Netlink() {
  sock_ = nl_socket_alloc();
  if (!sock_) throw std::system_error(ENOMEM, std::generic_category(), "nl_socket_alloc");
  if (int e = nl_connect(sock_, NETLINK_ROUTE); e < 0) {
    // The destructor does not run when a constructor throws, so the socket is freed here.
    nl_socket_free(sock_);
    sock_ = nullptr;
    fail(e, "rtnetlink");
  }
}

Netlink::~Netlink() {
  if (sock_) nl_socket_free(sock_);
}

int Netlink::linkIndex(const std::string& name) {
  rtnl_link* link = nullptr;
  // Any lookup failure gives 0, not just an unknown name, so callers must test for a positive
  // index.
  if (rtnl_link_get_kernel(sock_, 0, name.c_str(), &link) < 0 || !link) return 0;
  int index = rtnl_link_get_ifindex(link);
  rtnl_link_put(link);
  return index;
}

void Netlink::bringUp(int index, uint32_t mtu) {
  rtnl_link* current = nullptr;
  if (int e = rtnl_link_get_kernel(sock_, index, nullptr, &current); e < 0) fail(e, "link");
  rtnl_link* change = rtnl_link_alloc();
  rtnl_link_set_mtu(change, mtu);
  rtnl_link_set_flags(change, IFF_UP);
  int e = rtnl_link_change(sock_, current, change, 0);
  // Both objects are released before the result is checked, because fail throws and would leak
  // them.
  rtnl_link_put(change);
  rtnl_link_put(current);
  if (e < 0) fail(e, "link change");
}

void Netlink::addAddress(int link, const IPAddr& address) {
  rtnl_addr* a = rtnl_addr_alloc();
  rtnl_addr_set_ifindex(a, link);
  auto local = toNl(address, address.is4() ? 32 : 128);
  rtnl_addr_set_local(a, local.get());
  // Without this flag a new IPv6 address stays tentative until duplicate detection ends and cannot
  // be used as a source at once.
  if (address.is6()) rtnl_addr_set_flags(a, IFA_F_NODAD);
  int e = rtnl_addr_add(sock_, a, 0);
  rtnl_addr_put(a);
  // An address that the link already holds is accepted, so adding it twice is harmless.
  if (e < 0 && e != -NLE_EXIST) fail(e, "address");
}

bool Netlink::deleteAddress(int link, const IPAddr& address) {
  rtnl_addr* a = rtnl_addr_alloc();
  rtnl_addr_set_ifindex(a, link);
  auto local = toNl(address, address.is4() ? 32 : 128);
  rtnl_addr_set_local(a, local.get());
  int e = rtnl_addr_delete(sock_, a, 0);
  rtnl_addr_put(a);
  return e >= 0;
}

void Netlink::addRoute(const Route& r) {
  auto route = build(r);
  // With these flags the kernel creates the route or replaces a matching one, where a plain add
  // would fail on it.
  int e = rtnl_route_add(sock_, route.get(), NLM_F_CREATE | NLM_F_REPLACE);
  if (e < 0) fail(e, "route");
}

bool Netlink::deleteRoute(const Route& r) {
  auto route = build(r);
  int e = rtnl_route_delete(sock_, route.get(), 0);
  // The route may have gone with its link; both codes mean that nothing is left to delete. Other
  // failures throw.
  if (e == -NLE_OBJ_NOTFOUND || e == -NLE_NODEV) return false;
  if (e < 0) fail(e, "route delete");
  return true;
}

std::vector<Route> Netlink::hostRoutes() {
  std::vector<Route> out;
  for (int family : {AF_INET, AF_INET6}) {
    nl_cache* cache = nullptr;
    // A family whose routes cannot be listed is skipped, so the result may cover just the other
    // one.
    if (rtnl_route_alloc_cache(sock_, family, 0, &cache) < 0) continue;
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
      auto* route = reinterpret_cast<rtnl_route*>(o);
      if (rtnl_route_get_protocol(route) != kRouteProtocol || rtnl_route_get_table(route) != RT_TABLE_MAIN) continue;
      // Route holds a single link, so a route with several next hops, or none, cannot be
      // represented.
      if (rtnl_route_get_nnexthops(route) != 1) continue;
      auto dst = fromNl(rtnl_route_get_dst(route));
      if (!dst) continue;
      Route r{Prefix(*dst, int(nl_addr_get_prefixlen(rtnl_route_get_dst(route)))),
              rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0)), fromNl(rtnl_route_get_pref_src(route))};
      out.push_back(r);
    }
    // The cache owns the route objects, so it is freed after their values have been copied into
    // out.
    nl_cache_free(cache);
  }
  return out;
}

bool Netlink::deleteLink(int index) {
  rtnl_link* link = rtnl_link_alloc();
  // The link is identified by index alone, so the caller must be sure that the index still belongs
  // to the host's device.
  rtnl_link_set_ifindex(link, index);
  int e = rtnl_link_delete(sock_, link);
  rtnl_link_put(link);
  if (e == -NLE_OBJ_NOTFOUND || e == -NLE_NODEV) return false;
  if (e < 0) fail(e, "link delete");
  return true;
}

}  // namespace nv::tunnel
