// The selection step and PhysicalPathSelection on scripted reports, and the Linux meanings of
// a path on hand-written kernel records.
#include "clients/linux/Shared/path/physical_path.hpp"

#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "clients/linux/Shared/path/link_state.hpp"

namespace nv::path {
namespace {

using A = PhysicalPathAction;
using T = InterfaceType;
// Stands for carrier in the link flags below; a link with IFF_UP alone is up but has none.
constexpr uint32_t kLowerUp = IFF_LOWER_UP;

// The text must be a valid address, because the parse result is dereferenced without a test. The
// port is 0 since update() looks only at the address.
GatewayEndpoint gw(const char* ip) { return GatewayEndpoint{AddrPort(*IPAddr::parse(ip), 0)}; }

// Builds a path whose used types are exactly those of its interfaces; a case that needs the two to
// differ changes used afterwards.
NetworkPath path(bool satisfied, std::vector<PathInterface> ifs, std::vector<GatewayEndpoint> gws = {},
                 uint32_t mtu = 1500) {
  NetworkPath p;
  p.satisfied = satisfied;
  // The types are collected before the vector is moved from on the next line.
  for (auto& i : ifs) p.used.insert(i.type);
  p.interfaces = std::move(ifs);
  p.gateways = std::move(gws);
  p.mtu = mtu;
  return p;
}
// The number in each constant is the interface index, not the one in the interface name: eth4 has
// index 4 and is called eth0.
const PathInterface eth4{4, "eth0", T::wired}, eth5{5, "eth1", T::wired}, wifi7{7, "wlan0", T::wifi};
const NetworkPath none = path(false, {});

// A report from one of the four sources.
struct Report {
  std::optional<T> type;  // none: the ranking source
  NetworkPath path;
};

// All reports of a case go into one PhysicalPathState, in order, so earlier reports set the scene
// for later ones and expected[i] is the answer to reports[i].
struct StepCase {
  const char* name;
  std::vector<Report> reports;
  std::vector<std::optional<PathChange>> expected;  // one per report
};

// A null link gives a change without a link name, which is what index 0 carries.
PathChange change(uint32_t index, const char* link, A a) {
  return PathChange{index, link ? std::optional<std::string>(link) : std::nullopt, a};
}

TEST(PhysicalPathStep, ScriptedSources) {
  const std::vector<StepCase> cases = {
      {"three of four sources reported: no call",
       {{std::nullopt, path(true, {eth4})}, {T::wired, path(true, {eth4})}, {T::wifi, none}},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"the ranking unsatisfied: the types decide, in type order",
       {{std::nullopt, path(false, {wifi7})}, {T::wifi, path(true, {wifi7})}, {T::wired, path(true, {eth4})},
        {T::cellular, none}},
       {std::nullopt, std::nullopt, std::nullopt, change(4, "ethernet", A::switchPath)}},
      {"the ranking order comes before the type order",
       {{T::wired, path(true, {eth4})}, {T::wifi, path(true, {wifi7})}, {T::cellular, none},
        {std::nullopt, path(true, {wifi7, eth4})}},
       {std::nullopt, std::nullopt, std::nullopt, change(7, "wifi", A::switchPath)}},
      {"a ranked interface missing from its type's path is skipped",
       {{T::wired, path(true, {eth4})}, {T::wifi, path(true, {{9, "wlan1", T::wifi}})}, {T::cellular, none},
        {std::nullopt, path(true, {wifi7, eth4})}},
       {std::nullopt, std::nullopt, std::nullopt, change(4, "ethernet", A::switchPath)}},
      {"a type the ranking path does not use is not preferred",
       {{T::wired, path(true, {eth4})}, {T::wifi, path(true, {wifi7})}, {T::cellular, none},
        {std::nullopt, [] {
           // wifi7 is ranked first, but with wired as the only used type it is left out of the
           // preferred list. It remains a fallback in type order, where wired comes earlier, so
           // eth4 wins.
           auto p = path(true, {wifi7, eth4});
           p.used = {T::wired};
           return p;
         }()}},
       {std::nullopt, std::nullopt, std::nullopt, change(4, "ethernet", A::switchPath)}},
      {"same index, gateways with nothing in common: another network",
       {{std::nullopt, path(true, {eth4})}, {T::wifi, none}, {T::cellular, none},
        {T::wired, path(true, {eth4}, {gw("192.168.1.1")})}, {T::wired, path(true, {eth4}, {gw("10.0.0.1")})},
        {T::wired, path(true, {eth4}, {gw("10.0.0.1"), gw("10.0.0.2")})}},
       {std::nullopt, std::nullopt, std::nullopt, change(4, "ethernet", A::switchPath),
        change(4, "ethernet", A::switchPath), change(4, "ethernet", A::check)}},
      {"another interface, then back",
       {{T::wired, path(true, {eth4, eth5})}, {T::wifi, none}, {T::cellular, none},
        {std::nullopt, path(true, {eth4, eth5})}, {std::nullopt, path(true, {eth5, eth4})},
        {std::nullopt, path(true, {eth5, eth4})}},
       {std::nullopt, std::nullopt, std::nullopt, change(4, "ethernet", A::switchPath),
        change(5, "ethernet", A::switchPath), std::nullopt}},
      {"no usable interface twice: one call with index 0 and no link name",
       {{std::nullopt, none}, {T::wired, none}, {T::wifi, none}, {T::cellular, none}, {T::wired, none}},
       {std::nullopt, std::nullopt, std::nullopt, change(0, nullptr, A::switchPath), std::nullopt}},
      {"index 0 and indexes beyond 32 bits do not qualify",
       {{std::nullopt, path(true, {{0, "odd", T::wired}, {int64_t(1) << 33, "odd", T::wired}})},
        {T::wired, path(true, {{0, "odd", T::wired}, {int64_t(1) << 33, "odd", T::wired}})}, {T::wifi, none},
        {T::cellular, none}},
       {std::nullopt, std::nullopt, std::nullopt, change(0, nullptr, A::switchPath)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicalPathState s;
    // The loop indexes expected by the position in reports, so unequal lengths must stop the test
    // before it starts.
    ASSERT_EQ(c.reports.size(), c.expected.size());
    for (size_t i = 0; i < c.reports.size(); ++i) {
      const auto& r = c.reports[i];
      // Reports are fed one by one, so a selection step runs after each of them.
      auto got = r.type ? s.typed(*r.type, r.path) : s.ranking(r.path);
      EXPECT_EQ(got, c.expected[i]) << "report " << i;
    }
  }
}

// The three type paths are already in place, so without cancel() the ranking would be the fourth
// report and would give a switch to index 4. The empty answer therefore comes from the
// cancellation and not from a missing source.
TEST(PhysicalPathStep, NothingAfterCancel) {
  PhysicalPathState s;
  s.typed(T::wired, path(true, {eth4}));
  s.typed(T::wifi, none);
  s.typed(T::cellular, none);
  s.cancel();
  EXPECT_EQ(s.ranking(path(true, {eth4})), std::nullopt);
  EXPECT_EQ(s.typed(T::wired, path(true, {eth5})), std::nullopt);
  // all() fills in absent types itself, so this incomplete set would be enough to report index 5
  // if the state were still live.
  PathReports all;
  all.ranking = path(true, {eth5});
  all.typed[T::wired] = path(true, {eth5});
  EXPECT_EQ(s.all(all), std::nullopt);
}

// update() over a path type whose equality has nothing to do with the gateways.
TEST(PhysicalPathSelection, Update) {
  // A plain string serves as the path, as update() needs only equality and moving from it. This
  // lets a case change the gateways while the path stays equal, or the reverse.
  struct Step {
    uint32_t index;
    std::optional<std::string> path;
    std::vector<GatewayEndpoint> gateways;
    std::optional<A> expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Neither endpoint enters the IPv4 set: one holds an IPv6 address, the other no host and port.
  const GatewayEndpoint v6 = gw("fe80::1"), other{std::nullopt};
  const std::vector<Case> cases = {
      {"the first report is a switch, also with index 0", {{0, std::nullopt, {}, A::switchPath}}},
      {"index 0 again is nothing", {{0, std::nullopt, {}, A::switchPath}, {0, std::nullopt, {}, std::nullopt}}},
      {"another index", {{3, "p", {}, A::switchPath}, {4, "p", {}, A::switchPath}}},
      {"disjoint gateways", {{3, "p", {gw("192.168.1.1")}, A::switchPath}, {3, "p", {gw("10.0.0.1")}, A::switchPath}}},
      {"shared gateways, equal path",
       {{3, "p", {gw("192.168.1.1")}, A::switchPath}, {3, "p", {gw("192.168.1.1"), gw("10.0.0.1")}, std::nullopt}}},
      {"gateways then none: equal path", {{3, "p", {gw("192.168.1.1")}, A::switchPath}, {3, "p", {}, std::nullopt}}},
      {"gateways then none: changed path", {{3, "p", {gw("192.168.1.1")}, A::switchPath}, {3, "q", {}, A::check}}},
      {"a path then none", {{3, "p", {}, A::switchPath}, {3, std::nullopt, {}, A::check}}},
      {"none then none", {{3, std::nullopt, {}, A::switchPath}, {3, std::nullopt, {}, std::nullopt}}},
      {"only IPv4 host endpoints count",
       {{3, "p", {gw("192.168.1.1")}, A::switchPath}, {3, "p", {v6, other}, std::nullopt},
        {3, "p", {gw("10.0.0.1")}, std::nullopt}, {3, "p", {gw("10.0.0.2")}, A::switchPath}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicalPathSelection<std::string> s;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& st = c.steps[i];
      EXPECT_EQ(s.update(st.index, st.path, st.gateways), st.expected) << "step " << i;
      // The new index and path are stored even when update() returns no action, so the next step
      // is compared with the latest report and not with the last reported change.
      EXPECT_EQ(s.index, st.index);
      EXPECT_EQ(s.path, st.path);
    }
  }
}

// Gives classifyLink a small directory tree to read in place of sysfs, so the results do not
// depend on the interfaces of the machine that runs the tests.
class LinkMeanings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    root_ = std::filesystem::temp_directory_path() / ("nv-sysfs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "wlan0" / "wireless");
    std::filesystem::create_directories(root_ / "wwan0");
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test reads it. DEVTYPE=wwan is what sets this link apart; the uevent of eth0 has no such
    // line.
    std::ofstream(root_ / "wwan0" / "uevent") << "INTERFACE=wwan0\nIFINDEX=9\nDEVTYPE=wwan\n";
    std::filesystem::create_directories(root_ / "eth0");
    std::ofstream(root_ / "eth0" / "uevent") << "INTERFACE=eth0\nIFINDEX=2\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::optional<InterfaceType> kind(const LinkRecord& l) { return classifyLink(l, root_.string()); }
  std::filesystem::path root_;
};

// The defaults describe a plain Ethernet link that is up and has carrier, with an MTU of 1500;
// callers spell out only what differs.
LinkRecord link(int index, const char* name, unsigned hw = ARPHRD_ETHER, const char* kind = "",
                uint32_t flags = IFF_UP | IFF_RUNNING | kLowerUp) {
  return LinkRecord{index, name, hw, kind, flags, 1500};
}

TEST_F(LinkMeanings, WhichLinksAreCandidates) {
  EXPECT_EQ(kind(link(1, "lo", ARPHRD_LOOPBACK, "", IFF_UP | IFF_LOOPBACK)), std::nullopt);
  EXPECT_EQ(kind(link(2, "eth0")), T::wired);
  // veth1 has no directory in the tree and still counts as wired.
  EXPECT_EQ(kind(link(3, "veth1", ARPHRD_ETHER, "veth")), T::wired);
  EXPECT_EQ(kind(link(4, "wlan0")), T::wifi);
  // The hardware type alone decides nothing: wwan0 and wg0 are both ARPHRD_NONE, yet only wwan0 is
  // a candidate.
  EXPECT_EQ(kind(link(5, "wwan0", ARPHRD_NONE)), T::cellular);
  EXPECT_EQ(kind(link(6, "br0", ARPHRD_ETHER, "bridge")), std::nullopt);
  EXPECT_EQ(kind(link(7, "tun0", ARPHRD_NONE, "tun")), std::nullopt);
  // A tap link looks like Ethernet by its hardware type, so its kind "tun" has to rule it out.
  EXPECT_EQ(kind(link(8, "tap0", ARPHRD_ETHER, "tun")), std::nullopt);
  EXPECT_EQ(kind(link(10, "wg0", ARPHRD_NONE, "wireguard")), std::nullopt);
  // As a path component this name leads to the parent of the tree and not to an entry for a link.
  EXPECT_EQ(kind(link(11, "..", ARPHRD_ETHER)), std::nullopt);
}

TEST_F(LinkMeanings, SatisfiedLinksRankedByMetric) {
  LinkSnapshot s;
  auto classify = [this](const LinkRecord& l) { return kind(l); };
  s.links = {link(1, "lo", ARPHRD_LOOPBACK, "", IFF_UP | IFF_LOOPBACK | kLowerUp),
             link(2, "eth0"),
             link(3, "eth1"),
             link(4, "wlan0"),
             link(5, "eth2", ARPHRD_ETHER, "", IFF_UP),  // no carrier
             link(6, "eth3"),                            // only a link-local address
             link(7, "eth4"),                            // no default route
             link(8, "tun0", ARPHRD_NONE, "tun")};
  // Splits "address/length" at the slash; the text must contain one, as both halves are parsed
  // without a test.
  auto addr = [](int i, const char* p, int scope = RT_SCOPE_UNIVERSE, uint32_t flags = 0) {
    return AddressRecord{i, Prefix(*IPAddr::parse(std::string(p).substr(0, std::string(p).find('/'))),
                                   std::stoi(std::string(p).substr(std::string(p).find('/') + 1))),
                         scope, flags};
  };
  // Link 6 has two addresses that do not count: one of link scope, and one still tentative, which
  // means duplicate address detection has not finished. Link 7 has a good address, so only its
  // missing route keeps it out.
  s.addresses = {addr(1, "127.0.0.1/8", RT_SCOPE_HOST), addr(2, "10.0.0.2/24"), addr(2, "fd00::2/64"),
                 addr(3, "10.1.0.2/24"), addr(4, "192.168.1.5/24"), addr(5, "10.5.0.2/24"),
                 addr(6, "fe80::6/64", RT_SCOPE_LINK), addr(6, "fd06::6/64", RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE),
                 addr(7, "10.7.0.2/24"), addr(8, "10.8.0.2/32")};
  auto ip = [](const char* t) { return *IPAddr::parse(t); };
  // Links 5, 6 and 8 have the lowest metrics, so each of them would lead the ranking if it were
  // wrongly accepted.
  s.routes = {{2, ip("10.0.0.1"), 200}, {2, ip("fe80::1"), 50}, {3, ip("10.1.0.1"), 100}, {4, ip("192.168.1.1"), 600},
              {5, ip("10.5.0.1"), 1},   {6, ip("10.6.0.1"), 1},  {8, IPAddr(), 0}};
  auto r = reportsFrom(s, classify);
  // eth0's best route is its IPv6 one (metric 50), ahead of eth1 (100) and wlan0 (600).
  ASSERT_TRUE(r.ranking.satisfied);
  std::vector<int64_t> order;
  for (const auto& i : r.ranking.interfaces) order.push_back(i.index);
  EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(r.ranking.used, (std::set<T>{T::wired, T::wifi}));
  const auto& wired = r.typed.at(T::wired);
  ASSERT_TRUE(wired.satisfied);
  // eth0 and eth1 both qualify, but the path's other fields describe only the first of them.
  ASSERT_EQ(wired.interfaces.size(), 2u);
  EXPECT_EQ(wired.interfaces[0].index, 2);
  // The wired path describes eth0: both gateways, the global addresses, its MTU and flags.
  EXPECT_EQ(wired.gateways, (std::vector<GatewayEndpoint>{gw("10.0.0.1"), gw("fe80::1")}));
  ASSERT_EQ(wired.addresses.size(), 2u);
  EXPECT_EQ(wired.addresses[0].addr().str(), "10.0.0.2");
  EXPECT_EQ(wired.mtu, 1500u);
  EXPECT_EQ(r.typed.at(T::wifi).interfaces.at(0).index, 4);
  // No link here is cellular, yet at() must find an entry, since it throws for a missing type.
  EXPECT_FALSE(r.typed.at(T::cellular).satisfied);

  // Equality: a new address or MTU changes the path, the interface order does not.
  auto later = s;
  later.addresses.push_back(addr(2, "10.0.0.9/24"));
  EXPECT_FALSE(reportsFrom(later, classify).typed.at(T::wired) == wired);
  later = s;
  // links[1] is eth0, the link the wired path describes, so its MTU is the one that shows.
  later.links[1].mtu = 1400;
  EXPECT_FALSE(reportsFrom(later, classify).typed.at(T::wired) == wired);
  later = s;
  // routes[2] belongs to eth1, and 40 beats the 50 of eth0's best route.
  later.routes[2].metric = 40;  // eth1 first now
  auto moved = reportsFrom(later, classify);
  EXPECT_EQ(moved.ranking.interfaces.at(0).index, 3);
  EXPECT_EQ(moved.typed.at(T::wired).interfaces.at(0).index, 3);

  // Nothing satisfied: every path unsatisfied.
  LinkSnapshot empty;
  // The links stay up with carrier but have no addresses or routes.
  empty.links = s.links;
  auto nothing = reportsFrom(empty, classify);
  EXPECT_FALSE(nothing.ranking.satisfied);
  for (auto t : PhysicalPathState::kTypes) EXPECT_FALSE(nothing.typed.at(t).satisfied);
}

}  // namespace
}  // namespace nv::path
