/*
 * Answers two questions: whether the machine has a usable default route, and whether a destination
 * is on loopback. hasDefaultRoute reads the kernel's IPv4 and IPv6 listings and hands each text to
 * its own parser, which splits a row at whitespace and tests the destination, the mask or prefix
 * length, and the flags. The parsers take plain text and touch no file. Nothing is kept between
 * calls, so each answer reflects the tables at that moment.
 */
#include "clients/linux/App/account/connectivity.hpp"

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/base/ip.hpp"

namespace nv::app {
namespace {

constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT: unreachable, prohibit, blackhole

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The column is hexadecimal: "0003" has the up bit and passes, while "0201" also has the reject
// bit and fails. Text that stoul cannot convert makes the row unusable instead of throwing.
bool usable(const std::string& hexFlags) {
  unsigned long flags = 0;
  try {
    flags = std::stoul(hexFlags, nullptr, 16);
  } catch (...) {
    return false;
  }
  return (flags & kRouteUp) && !(flags & kRouteReject);
}

// The route files of the calling thread's namespace; /proc/self is the main thread's.
std::optional<std::string> routeFile(const char* name) {
  if (auto t = readFile(std::string("/proc/thread-self/net/") + name)) return t;
  return readFile(std::string("/proc/self/net/") + name);
}

}  // namespace

bool defaultRouteIn4(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    auto f = fields(line);
    if (f.size() >= 8 && f[1] == "00000000" && f[7] == "00000000" && usable(f[3])) return true;
  }
  return false;
}

bool defaultRouteIn6(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // destination, prefix length, source, source length, next hop, metric, refs, use, flags, device
    auto f = fields(line);
    if (f.size() >= 10 && f[0] == std::string(32, '0') && f[1] == "00" && usable(f[8])) return true;
  }
  return false;
}

bool hasDefaultRoute() {
  auto v4 = routeFile("route");
  auto v6 = routeFile("ipv6_route");
  // Both listings must be unreadable for this answer; one readable listing without a default route
  // gives false.
  if (!v4 && !v6) return true;
  return (v4 && defaultRouteIn4(*v4)) || (v6 && defaultRouteIn6(*v6));
}

bool loopbackDestination(const std::string& url, const std::string& connectTo) {
  if (!connectTo.empty()) {
    auto ap = AddrPort::parse(connectTo);
    // A non-empty connectTo decides alone: if it does not parse, the result is false and the URL
    // is not consulted.
    return ap && ap->addr().unmap().isLoopback();
  }
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  std::string host(u->host_address());
  if (auto ip = IPAddr::parse(host)) return ip->unmap().isLoopback();
  for (auto& c : host) c = char(std::tolower(uint8_t(c)));
  return host == "localhost" || host == "localhost.";
}

}  // namespace nv::app
