/*
 * Keeps three libnl caches in step with the kernel and turns them into path reports on request.
 * process() lets the cache manager apply waiting notifications, which reach changed() and set
 * flags, and then reloads whatever those flags or a read error call for. reports() copies the
 * caches into plain records with snapshot() and passes them to reportsFrom, remembering each
 * link's type between calls. A report is only as fresh as the last process().
 */
#include "clients/linux/Shared/path/netlink_source.hpp"

#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/object.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string_view>
#include <system_error>

namespace nv::path {

namespace {

[[noreturn]] void fail(int nlerr, const char* what) {
  throw std::system_error(std::make_error_code(std::errc::io_error), std::string(what) + ": " + nl_geterror(nlerr));
}

// Gives an invalid IPAddr for null, for other families and for a length that is not a full
// address, so callers need only test valid().
IPAddr toIP(nl_addr* a) {
  if (!a) return {};
  const auto* p = static_cast<const uint8_t*>(nl_addr_get_binary_addr(a));
  if (nl_addr_get_family(a) == AF_INET && nl_addr_get_len(a) == 4) return IPAddr::v4({p[0], p[1], p[2], p[3]});
  if (nl_addr_get_family(a) == AF_INET6 && nl_addr_get_len(a) == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return IPAddr::v6(b);
  }
  return {};
}

template <class F>
void each(nl_cache* cache, F f) {
  for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) f(o);
}

}  // namespace

// The destructor does not run when a constructor throws, so each failure path frees what exists by
// then. err is not negative when nl_socket_alloc returns null, hence the fallback to NLE_NOMEM.
NetlinkPathSource::NetlinkPathSource(LinkClassifier classify) : classify_(std::move(classify)) {
  int err = nl_cache_mngr_alloc(nullptr, NETLINK_ROUTE, 0, &mngr_);
  if (err < 0) fail(err, "rtnetlink cache manager");
  // Refills get a socket of their own, so that their replies do not mix with the notifications
  // arriving on the manager's socket.
  sync_ = nl_socket_alloc();
  if (!sync_ || (err = nl_connect(sync_, NETLINK_ROUTE)) < 0) {
    nl_cache_mngr_free(mngr_);
    if (sync_) nl_socket_free(sync_);
    fail(err < 0 ? err : -NLE_NOMEM, "rtnetlink socket");
  }
  for (auto [name, cache] : {std::pair{"route/link", &links_}, std::pair{"route/addr", &addresses_},
                             std::pair{"route/route", &routes_}}) {
    if ((err = nl_cache_mngr_add(mngr_, name, &NetlinkPathSource::changed, this, cache)) < 0) {
      nl_cache_mngr_free(mngr_);
      nl_socket_free(sync_);
      fail(err, name);
    }
  }
}

NetlinkPathSource::~NetlinkPathSource() {
  nl_cache_mngr_free(mngr_);  // frees its caches too
  nl_socket_free(sync_);
}

int NetlinkPathSource::fd() const { return nl_cache_mngr_get_fd(mngr_); }

// Called from within nl_cache_mngr_data_ready, so it only sets flags; process() does the refilling
// once the manager has finished with its caches.
void NetlinkPathSource::changed(nl_cache*, nl_object* obj, int, void* self) {
  auto* s = static_cast<NetlinkPathSource*>(self);
  s->changed_ = true;
  if (std::string_view(nl_object_get_type(obj)) == "route/link") s->linkChanged_ = true;
}

void NetlinkPathSource::refill(nl_cache* cache) { nl_cache_refill(sync_, cache); }

bool NetlinkPathSource::process() {
  // Must come before nl_cache_mngr_data_ready, during which changed() sets them.
  changed_ = linkChanged_ = false;
  int n = nl_cache_mngr_data_ready(mngr_);
  if (n < 0) {
    // Notifications were lost (the socket's buffer overflowed): read everything again.
    refill(links_);
    refill(addresses_);
    refill(routes_);
    // Among what was lost may be a link replaced by another with the same index and name, so the
    // remembered types no longer hold.
    types_.clear();
    return true;
  }
  if (linkChanged_) {
    // The kernel drops the IPv4 routes and addresses of a link taken down without telling.
    refill(addresses_);
    refill(routes_);
  }
  return changed_;
}

LinkSnapshot NetlinkPathSource::snapshot() const {
  LinkSnapshot s;
  each(links_, [&](nl_object* o) {
    auto* l = reinterpret_cast<rtnl_link*>(o);
    LinkRecord r;
    r.index = rtnl_link_get_ifindex(l);
    if (const char* name = rtnl_link_get_name(l)) r.name = name;
    r.hardware = rtnl_link_get_arptype(l);
    if (const char* kind = rtnl_link_get_type(l)) r.kind = kind;
    r.flags = rtnl_link_get_flags(l);
    r.mtu = rtnl_link_get_mtu(l);
    s.links.push_back(std::move(r));
  });
  each(addresses_, [&](nl_object* o) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    IPAddr ip = toIP(rtnl_addr_get_local(a));
    if (!ip.valid()) return;
    s.addresses.push_back({rtnl_addr_get_ifindex(a), Prefix(ip, rtnl_addr_get_prefixlen(a)), rtnl_addr_get_scope(a),
                           rtnl_addr_get_flags(a)});
  });
  each(routes_, [&](nl_object* o) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    int family = rtnl_route_get_family(r);
    nl_addr* dst = rtnl_route_get_dst(r);
    // A default route has either no destination or one with prefix length 0.
    if ((family != AF_INET && family != AF_INET6) || rtnl_route_get_table(r) != RT_TABLE_MAIN ||
        rtnl_route_get_type(r) != RTN_UNICAST || (dst && nl_addr_get_prefixlen(dst) != 0))
      return;
    uint32_t metric = rtnl_route_get_priority(r);
    // One record per next hop: a route with metric 100 and two next hops gives two records, each
    // with metric 100. A gateway of another family than the route's, such as IPv6 for an IPv4
    // route, is found in the via attribute instead.
    for (int i = 0, n = rtnl_route_get_nnexthops(r); i < n; ++i) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(r, i);
      IPAddr gw = toIP(rtnl_route_nh_get_gateway(nh));
      if (!gw.valid()) gw = toIP(rtnl_route_nh_get_via(nh));
      s.routes.push_back({rtnl_route_nh_get_ifindex(nh), gw, metric});
    }
  });
  return s;
}

PathReports NetlinkPathSource::reports() {
  auto s = snapshot();
  // The name is part of the key because classifyLink looks in sysfs by name: when index 3 is
  // renamed, the lookup misses and the link is classified again. An answer of none is remembered
  // as well, so finding the key decides, not the value.
  std::map<std::pair<int, std::string>, std::optional<InterfaceType>> seen;
  auto out = reportsFrom(s, [&](const LinkRecord& l) {
    auto key = std::pair{l.index, l.name};
    auto it = types_.find(key);
    auto type = it != types_.end() ? it->second : classify_ ? classify_(l) : classifyLink(l);
    seen.emplace(key, type);
    return type;
  });
  types_ = std::move(seen);  // links that went are forgotten
  return out;
}

}  // namespace nv::path
