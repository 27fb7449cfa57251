/*
 * Decides which links can carry the physical path and builds the ranking and the per-type paths
 * from one snapshot. reportsFrom joins routes and addresses to links by interface index, drops the
 * links that fail a test, sorts the rest once and fills every report from that one list, so the
 * ranking and the typed paths agree on order. classifyLink reads sysfs, while reportsFrom uses
 * only its arguments and the classifier handed to it.
 */
#include "clients/linux/Shared/path/link_state.hpp"

#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string_view>

namespace nv::path {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Compares whole lines. A file that cannot be opened yields no lines, so a missing uevent counts
// as no match.
bool ueventSays(const std::string& path, std::string_view line) {
  std::ifstream f(path);
  std::string l;
  while (std::getline(f, l))
    if (l == line) return true;
  return false;
}

struct Candidate {
  const LinkRecord* link;
  InterfaceType type;
  uint32_t metric;
};

}  // namespace

std::optional<InterfaceType> classifyLink(const LinkRecord& link, const std::string& sysfsRoot) {
  if ((link.flags & IFF_LOOPBACK) || link.hardware == ARPHRD_LOOPBACK) return std::nullopt;
  if (link.kind == "bridge" || link.kind == "tun") return std::nullopt;
  // A name that could leave the directory is no name of a link.
  if (link.name.empty() || link.name.find('/') != std::string::npos || link.name == "." || link.name == "..")
    return std::nullopt;
  std::string dir = sysfsRoot + "/" + link.name;
  // Order matters: Wi-Fi and cellular links can report Ethernet hardware too, and would count as
  // wired if the ARPHRD_ETHER test came first.
  if (exists(dir + "/wireless") || exists(dir + "/phy80211")) return InterfaceType::wifi;
  if (ueventSays(dir + "/uevent", "DEVTYPE=wwan")) return InterfaceType::cellular;
  // Catches bridges and TUN/TAP devices whose record carries no kind.
  if (ueventSays(dir + "/uevent", "DEVTYPE=bridge") || exists(dir + "/tun_flags")) return std::nullopt;
  if (link.hardware == ARPHRD_ETHER) return InterfaceType::wired;
  return std::nullopt;
}

PathReports reportsFrom(const LinkSnapshot& s, const LinkClassifier& classify) {
  // Routes with metrics 300 and 100 on one index leave 100 here; an index without an entry has no
  // default route.
  std::map<int, uint32_t> bestMetric;
  for (const auto& r : s.routes) {
    auto it = bestMetric.find(r.index);
    if (it == bestMetric.end() || r.metric < it->second) bestMetric[r.index] = r.metric;
  }
  std::map<int, bool> addressed;
  for (const auto& a : s.addresses)
    if (a.scope == RT_SCOPE_UNIVERSE && !(a.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))) addressed[a.index] = true;

  std::vector<Candidate> satisfied;
  for (const auto& l : s.links) {
    auto type = classify(l);
    if (!type) continue;
    bool up = (l.flags & IFF_UP) && (l.flags & IFF_LOWER_UP);
    auto metric = bestMetric.find(l.index);
    if (!up || !addressed[l.index] || metric == bestMetric.end()) continue;
    satisfied.push_back({&l, *type, metric->second});
  }
  // The index breaks ties, so the order does not depend on how the snapshot lists the links:
  // metric 100 index 5, metric 100 index 2 and metric 50 index 9 sort to indexes 9, 2, 5.
  std::sort(satisfied.begin(), satisfied.end(), [](const Candidate& a, const Candidate& b) {
    return a.metric != b.metric ? a.metric < b.metric : a.link->index < b.link->index;
  });

  // Takes the gateways of all the link's default routes, not just the one with the best metric;
  // two routes through the same gateway give one entry. Both lists are sorted so that the same
  // network is described alike whatever the order of the snapshot.
  auto describe = [&](NetworkPath& p, const LinkRecord& l) {
    for (const auto& r : s.routes)
      if (r.index == l.index && r.gateway.valid()) {
        GatewayEndpoint g{AddrPort(r.gateway, 0)};
        if (std::find(p.gateways.begin(), p.gateways.end(), g) == p.gateways.end()) p.gateways.push_back(g);
      }
    std::sort(p.gateways.begin(), p.gateways.end(),
              [](const GatewayEndpoint& a, const GatewayEndpoint& b) { return a.hostPort < b.hostPort; });
    for (const auto& a : s.addresses)
      if (a.index == l.index && a.scope == RT_SCOPE_UNIVERSE && !(a.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)))
        p.addresses.push_back(a.prefix);
    std::sort(p.addresses.begin(), p.addresses.end(), [](const Prefix& a, const Prefix& b) {
      return a.addr() != b.addr() ? a.addr() < b.addr() : a.bits() < b.bits();
    });
    p.mtu = l.mtu;
    p.flags = l.flags;
  };

  PathReports out;
  for (const auto& c : satisfied) {
    out.ranking.interfaces.push_back({c.link->index, c.link->name, c.type});
    out.ranking.used.insert(c.type);
  }
  out.ranking.satisfied = !satisfied.empty();
  if (!satisfied.empty()) describe(out.ranking, *satisfied.front().link);
  for (auto t : PhysicalPathState::kTypes) {
    // A type without satisfied links is written too, with satisfied false.
    NetworkPath& p = out.typed[t];
    for (const auto& c : satisfied)
      if (c.type == t) p.interfaces.push_back({c.link->index, c.link->name, c.type});
    p.satisfied = !p.interfaces.empty();
    if (p.satisfied) {
      p.used.insert(t);
      for (const auto& c : satisfied)
        if (c.type == t) {
          describe(p, *c.link);
          break;
        }
    }
  }
  return out;
}

}  // namespace nv::path
