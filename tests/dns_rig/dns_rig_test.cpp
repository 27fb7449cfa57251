// The engine's virtual DNS server and its ping relay, seen from the operating system: kdig,
// curl and ping in the rig's os namespace; real resolvers in its net namespace, on the
// physical side (unbound, then dnsmasq, at one address on the direct list, and unbound's
// DNS-over-HTTPS at that address's port 443) and behind the exit server (unbound).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/ip.hpp"
#include "core/internal/rupolicy/policy.hpp"
#include "core/internal/split/addresses/addresses.hpp"
#include "core/net/tls.hpp"
#include "tests/router_rig/rig.hpp"
#include "tests/support/certificate_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nv::testing::rig;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kVirtual4 = "192.0.2.53";
constexpr const char* kVirtual6 = "fd4e:6572:6176::53";
constexpr const char* kResolver = "5.1.41.53";         // physical side, on the direct list
constexpr const char* kTunnelResolver = "10.77.0.53";  // behind the exit server
constexpr const char* kReal4 = "93.184.216.34";        // public, off the direct list
constexpr const char* kReal6 = "2a00:1450:4001::10";
constexpr const char* kRecovered4 = "93.184.216.35";   // only DNS-over-HTTPS gives it
constexpr const char* kMart4 = "93.184.216.36";        // dnsmasq's
constexpr const char* kMart6 = "2a00:1450:4001::11";
constexpr const char* kDoHHost = "doh.neravel.test";
// Two operators of two IPv4 and two IPv6 resolvers each; only kResolver answers.
constexpr const char* kDoHTable =
    "doh.neravel.test=5.1.41.53,5.1.41.54,2a02:6b8::53,2a02:6b8::54;"
    "dns.other.test=9.9.9.9,9.9.9.10,2620:fe::9,2620:fe::10";
constexpr int kWhoPort = 8081;  // nginx: /who is "<server address> <client address>"
constexpr int kMany = 40;       // addresses of the large answers, past 512 bytes

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string urlHost(const std::string& a) { return a.find(':') != std::string::npos ? "[" + a + "]" : a; }

// One reply as kdig printed it (the last message when it asked again over TCP).
struct Reply {
  bool ok = false;
  int rcode = -1;
  bool tc = false;
  std::vector<std::string> addresses;  // A and AAAA data, sorted (resolvers rotate them)
  std::vector<uint32_t> ttls;          // of every answer record
  std::string out;
};

Reply digIn(Rig& rig, const std::string& ns, const std::string& server, const std::string& name,
            const std::string& type, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"kdig", "@" + server, name, type, "+json", "+timeout=5", "+retry=0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = rig.run(ns, argv, 40s);
  Reply out;
  out.out = r.out;
  size_t at = r.out.rfind("{\n  \"dateString\"");
  if (at == std::string::npos) return out;
  size_t end = r.out.rfind('}');
  auto m = json::parse(r.out.substr(at, end == std::string::npos ? end : end + 1 - at), nullptr, false);
  if (m.is_discarded()) return out;
  out.ok = true;
  out.rcode = m.value("RCODE", -1);
  out.tc = m.value("TC", 0) != 0;
  for (const auto& rr : m.value("answerRRs", json::array())) {
    out.ttls.push_back(rr.value("TTL", 0u));
    if (rr.contains("rdataA")) out.addresses.push_back(rr["rdataA"].get<std::string>());
    if (rr.contains("rdataAAAA")) out.addresses.push_back(rr["rdataAAAA"].get<std::string>());
  }
  std::sort(out.addresses.begin(), out.addresses.end());
  return out;
}

// From the os namespace, through the engine.
Reply dig(Rig& rig, const std::string& server, const std::string& name, const std::string& type,
          std::vector<std::string> extra = {}) {
  return digIn(rig, rig.osNs(), server, name, type, std::move(extra));
}

std::vector<std::string> sortedRange(const std::string& prefix) {
  std::vector<std::string> v;
  for (int i = 1; i <= kMany; ++i) v.push_back(prefix + std::to_string(i));
  std::sort(v.begin(), v.end());
  return v;
}

bool inPrefix(const nv::Prefix& p, const std::string& text) {
  auto a = nv::IPAddr::parse(text);
  return a && p.contains(*a);
}

bool inAlias(const std::string& text) {
  return inPrefix(nv::split::alias4, text) || inPrefix(nv::split::alias6, text);
}

uint32_t maxTTL(const Reply& r) {
  uint32_t m = 0;
  for (auto t : r.ttls) m = std::max(m, t);
  return m;
}

// Waits until the process's log holds the text.
bool waitLog(Process& p, const std::string& text, std::chrono::seconds timeout = 10s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    if (readAll(p.log()).find(text) != std::string::npos) return true;
  return false;
}

// unbound in the net namespace answering only from its local data.
Process unbound(Rig& rig, const std::string& name, const std::string& body) {
  const std::string dir = rig.dir() + "/" + name;
  fs::create_directories(dir);
  std::ofstream(dir + "/unbound.conf") << "server:\n"
                                       << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
                                       << "  directory: \"" << dir << "\"\n"
                                       << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  num-threads: 1\n"
                                       << "  module-config: \"iterator\"\n"
                                       << "  access-control: 0.0.0.0/0 allow\n  access-control: ::/0 allow\n"
                                       << "  local-zone: \".\" static\n"
                                       << body << "remote-control:\n  control-enable: no\n";
  Process p = rig.spawn(rig.netNs(), {"unbound", "-d", "-p", "-c", dir + "/unbound.conf"}, name);
  EXPECT_TRUE(waitLog(p, "start of service")) << name << ": " << readAll(p.log());
  return p;
}

std::string many(const std::string& name, const std::string& prefix) {
  std::string s;
  for (int i = 1; i <= kMany; ++i)
    s += "  local-data: \"" + name + " 3600 IN A " + prefix + std::to_string(i) + "\"\n";
  return s;
}

// dnsmasq on the physical resolver's address, answering from a hosts file with TTL 3600.
Process dnsmasq(Rig& rig) {
  const std::string dir = rig.dir() + "/dnsmasq";
  fs::create_directories(dir);
  std::ofstream(dir + "/hosts") << kMart4 << " mart.ru\n" << kMart6 << " mart.ru\n" << kReal4 << " shop.ru\n";
  Process p = rig.spawn(rig.netNs(),
                        {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                         "--addn-hosts=" + dir + "/hosts", "--listen-address=" + std::string(kResolver),
                         "--bind-interfaces", "--port=53", "--pid-file=", "--local-ttl=3600", "--local=/ru/"},
                        "dnsmasq");
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    auto r = rig.run(rig.netNs(), {"kdig", "@" + std::string(kResolver), "shop.ru", "A", "+short", "+timeout=1",
                                   "+retry=0"}, 10s);
    up = r.status == 0 && r.out.find(kReal4) != std::string::npos;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(up) << readAll(p.log());
  return p;
}

// nginx on kWhoPort in the net namespace, telling which of its addresses was reached.
Process whoServer(Rig& rig) {
  const std::string d = rig.dir() + "/who";
  fs::create_directories(d + "/tmp");
  std::ofstream(d + "/nginx.conf") << "master_process off;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
                                   << "/error.log;\nuser root;\nevents { worker_connections 64; }\nhttp {\n"
                                   << "  access_log off;\n  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path "
                                   << d << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d
                                   << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n  server {\n    listen " << kWhoPort
                                   << ";\n    listen [::]:" << kWhoPort << ";\n"
                                   << "    location = /who { default_type text/plain; "
                                   << "return 200 \"$server_addr $remote_addr\"; }\n  }\n}\n";
  Process p = rig.spawn(rig.netNs(), {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, "who");
  for (int i = 0; i < 500 && readAll(d + "/nginx.pid").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(readAll(d + "/nginx.pid").empty()) << readAll(d + "/error.log");
  return p;
}

std::string who(Rig& rig, const std::string& address) {
  auto r = rig.run(rig.osNs(),
                   {"curl", "-q", "-sS", "-g", "--noproxy", "*", "--connect-timeout", "20", "--max-time", "40",
                    "http://" + urlHost(address) + ":" + std::to_string(kWhoPort) + "/who"},
                   60s);
  return r.status == 0 ? r.out : "curl failed (" + std::to_string(r.status) + "): " + r.out;
}

// Addresses the tests need in the net namespace: the resolvers and the real servers.
void addAddresses(Rig& rig) {
  const std::string n = rig.netNs();
  ASSERT_TRUE(shell("set -e; ip -n " + n + " addr add " + kResolver + "/32 dev nvup; ip -n " + n + " addr add " +
                    kReal4 + "/32 dev nvup; ip -n " + n + " addr add " + kRecovered4 + "/32 dev nvup; ip -n " + n +
                    " addr add " + kMart4 + "/32 dev nvup; ip -n " + n + " addr add " + kReal6 +
                    "/128 dev nvup nodad; ip -n " + n + " addr add " + kMart6 + "/128 dev nvup nodad; ip -n " + n +
                    " addr add " + kTunnelResolver + "/32 dev nvexit"));
}

// From here on this process has mounts of its own, so that the engine (in this process) can
// trust a test CA as if it were one of the system's roots. Before any thread is started:
// threads made later share the new mount namespace.
bool privateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool trustAlso(const std::string& dir, const std::string& caPEM) {
  const fs::path roots = nv::net::kSystemRoots;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string bundle = dir + "/" + roots.filename().string();
  std::ofstream(bundle) << readAll(roots.string()) << "\n" << caPEM;
  if (fs::exists(roots)) return ::mount(bundle.c_str(), roots.c_str(), nullptr, MS_BIND, nullptr) == 0;
  return fs::is_directory(roots.parent_path()) &&
         ::mount(dir.c_str(), roots.parent_path().c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool haveTools() {
  for (const char* p : {"/usr/bin/kdig", "/usr/sbin/unbound", "/usr/sbin/dnsmasq", "/usr/bin/curl"})
    if (::access(p, X_OK) != 0) return false;
  return true;
}

// The tunnel side's resolver, which also truncates past 512 bytes over UDP.
Process tunnelResolver(Rig& rig) {
  return unbound(rig, "tunnel",
                 "  interface: " + std::string(kTunnelResolver) + "@53\n  max-udp-size: 512\n"
                 "  local-data: \"far.example. 3600 IN A " + kFar4 + "\"\n"
                 "  local-data: \"far.example. 3600 IN AAAA " + kFar6 + "\"\n"
                 "  local-data: \"shop.ru. 3600 IN A 10.77.9.9\"\n" + many("bigfar.example.", "10.77.1."));
}

RigOptions dnsRigOptions(Transport transport = Transport::h2) {
  RigOptions o;
  o.transport = transport;
  o.iperf = false;
  o.blobBytes = 1;
  o.dns = {kResolver, kTunnelResolver};
  return o;
}

// Domestic names are answered directly with aliases (TTL at most 30) that curl then reaches
// over the physical side; other names come through the tunnel as its resolver gave them;
// answers too large for UDP are fetched again over TCP on both sides; alias-range answers of
// the physical resolver are replaced by its operator's DNS-over-HTTPS answer. The physical
// resolver is unbound first, then dnsmasq at the same address.
TEST(DnsRig, VirtualResolverThroughTheEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!haveTools()) GTEST_SKIP() << "kdig, unbound, dnsmasq and curl are needed (scripts/setup.sh)";
  ASSERT_TRUE(privateMounts()) << "no mount namespace: " << std::strerror(errno);
  ::setenv("NERAVEL_DNS_OVER_HTTPS", kDoHTable, 1);

  Rig rig(dnsRigOptions());
  ASSERT_EQ(rig.error(), "");
  addAddresses(rig);
  auto pki = nv::testing::CertificateFiles::make(rig.dir() + "/pki", {kDoHHost});
  ASSERT_TRUE(trustAlso(rig.dir() + "/roots", pki.caPEM)) << std::strerror(errno);

  // unbound truncates UDP answers past 512 bytes whatever the client offers.
  Process physical =
      unbound(rig, "physical",
              "  interface: " + std::string(kResolver) + "@53\n  max-udp-size: 512\n"
              "  local-data: \"shop.ru. 3600 IN A " + kReal4 + "\"\n"
              "  local-data: \"shop.ru. 3600 IN AAAA " + kReal6 + "\"\n"
              "  local-data: \"bank.ru. 3600 IN A " + kDirect4 + "\"\n"
              "  local-data: \"poisoned.ru. 3600 IN A 198.18.5.5\"\n"
              "  local-data: \"lost.ru. 3600 IN A 198.19.0.9\"\n" + many("many.ru.", "93.184.217."));
  Process doh = unbound(rig, "doh",
                        "  interface: " + std::string(kResolver) + "@443\n  https-port: 443\n"
                        "  http-endpoint: \"/dns-query\"\n"
                        "  tls-service-key: \"" + pki.keyFile + "\"\n  tls-service-pem: \"" + pki.certFile + "\"\n"
                        "  local-data: \"poisoned.ru. 3600 IN A " + kRecovered4 + "\"\n"
                        "  local-data: \"lost.ru. 3600 IN A 198.19.1.1\"\n");
  Process tunnel = tunnelResolver(rig);
  Process web = whoServer(rig);
  ASSERT_TRUE(rig.waitOnline(30s)) << rig.events();

  std::string alias4, alias6;
  {
    SCOPED_TRACE("domestic names, physical unbound");
    uint64_t before = rig.forwardedTo(kTunnelResolver);
    for (const char* server : {kVirtual4, kVirtual6}) {
      SCOPED_TRACE(server);
      Reply a = dig(rig, server, "shop.ru", "A");
      ASSERT_TRUE(a.ok) << a.out << rig.events();
      EXPECT_EQ(a.rcode, 0) << a.out;
      ASSERT_EQ(a.addresses.size(), 1u) << a.out;
      EXPECT_TRUE(inPrefix(nv::split::alias4, a.addresses[0])) << a.out;
      EXPECT_LE(maxTTL(a), 30u) << a.out;
      // Within its lifetime the same real address keeps its alias.
      if (alias4.empty()) alias4 = a.addresses[0];
      EXPECT_EQ(a.addresses[0], alias4);

      Reply aaaa = dig(rig, server, "shop.ru", "AAAA", {"+tcp"});
      ASSERT_EQ(aaaa.addresses.size(), 1u) << aaaa.out;
      EXPECT_TRUE(inPrefix(nv::split::alias6, aaaa.addresses[0])) << aaaa.out;
      EXPECT_LE(maxTTL(aaaa), 30u) << aaaa.out;
      if (alias6.empty()) alias6 = aaaa.addresses[0];
      EXPECT_EQ(aaaa.addresses[0], alias6);
    }
    // An address already on the direct list stays as it is, with the TTL cut.
    Reply bank = dig(rig, kVirtual4, "bank.ru", "A");
    EXPECT_EQ(bank.addresses, std::vector<std::string>{kDirect4}) << bank.out;
    EXPECT_LE(maxTTL(bank), 30u) << bank.out;
    // No domestic query went into the tunnel (its resolver would have said 10.77.9.9).
    EXPECT_EQ(rig.forwardedTo(kTunnelResolver), before);
  }
  {
    SCOPED_TRACE("port 53 of any address");
    // Far addresses would go through the tunnel, where nothing listens on port 53; the
    // engine answers in their place, with the same alias.
    for (const auto& [server, tcp] : {std::pair{kFar4, false}, std::pair{kFar6, true}}) {
      SCOPED_TRACE(server);
      Reply a = dig(rig, server, "shop.ru", "A", {tcp ? "+tcp" : "+notcp"});
      EXPECT_EQ(a.addresses, std::vector<std::string>{alias4}) << a.out;
      EXPECT_EQ(rig.forwardedTo(server), 0u);
    }
  }
  {
    SCOPED_TRACE("curl to the aliases");
    EXPECT_EQ(who(rig, alias4), std::string(kReal4) + " " + kPhys4);
    EXPECT_EQ(who(rig, alias6), std::string(kReal6) + " " + kPhys6);
    EXPECT_EQ(rig.forwardedTo(kReal4), 0u);
    EXPECT_EQ(rig.forwardedTo(kReal6), 0u);
  }
  {
    SCOPED_TRACE("truncation, physical side");
    // unbound cuts the 40 addresses over UDP; the engine asks it again over TCP and the
    // rewritten answer fits the client's 1,232 bytes.
    Reply upstream = digIn(rig, rig.netNs(), kResolver, "many.ru", "A", {"+bufsize=1232", "+ignore"});
    ASSERT_TRUE(upstream.tc) << "unbound did not truncate, nothing here would be tested: " << upstream.out;
    Reply big = dig(rig, kVirtual4, "many.ru", "A", {"+bufsize=1232", "+ignore"});
    EXPECT_FALSE(big.tc) << big.out;
    EXPECT_EQ(big.addresses.size(), size_t(kMany)) << big.out;
    for (const auto& a : big.addresses) EXPECT_TRUE(inAlias(a)) << a;
    // Without EDNS the client's limit is 512 bytes: header and question only, TC set...
    Reply cut = dig(rig, kVirtual4, "many.ru", "A", {"+noedns", "+ignore"});
    EXPECT_TRUE(cut.tc) << cut.out;
    EXPECT_TRUE(cut.addresses.empty()) << cut.out;
    // ...and kdig's retry over TCP gets all of it.
    Reply tcp = dig(rig, kVirtual6, "many.ru", "A", {"+noedns"});
    EXPECT_NE(tcp.out.find("retrying over TCP"), std::string::npos) << tcp.out;
    EXPECT_FALSE(tcp.tc) << tcp.out;
    EXPECT_EQ(tcp.addresses, big.addresses) << tcp.out;
  }
  {
    SCOPED_TRACE("other names, through the tunnel");
    uint64_t before = rig.forwardedTo(kTunnelResolver);
    Reply a = dig(rig, kVirtual4, "far.example", "A");
    EXPECT_EQ(a.rcode, 0) << a.out;
    EXPECT_EQ(a.addresses, std::vector<std::string>{kFar4}) << a.out;
    EXPECT_EQ(a.ttls, std::vector<uint32_t>{3600}) << a.out;
    Reply aaaa = dig(rig, kVirtual6, "far.example", "AAAA", {"+tcp"});
    EXPECT_EQ(aaaa.addresses, std::vector<std::string>{kFar6}) << aaaa.out;
    EXPECT_GT(rig.forwardedTo(kTunnelResolver), before);
    // The tunnel's resolver cuts it over UDP too; the engine asks again over TCP.
    Reply upstream = digIn(rig, rig.netNs(), kTunnelResolver, "bigfar.example", "A", {"+bufsize=1232", "+ignore"});
    EXPECT_TRUE(upstream.tc) << "unbound did not truncate: " << upstream.out;
    Reply big = dig(rig, kVirtual4, "bigfar.example", "A", {"+bufsize=1232", "+ignore"});
    EXPECT_FALSE(big.tc) << big.out;
    EXPECT_EQ(big.addresses, sortedRange("10.77.1.")) << big.out;
  }
  {
    SCOPED_TRACE("alias-range answers, recovered over DNS-over-HTTPS");
    Reply a = dig(rig, kVirtual4, "poisoned.ru", "A");
    EXPECT_EQ(a.rcode, 0) << a.out << readAll(doh.log());
    ASSERT_EQ(a.addresses.size(), 1u) << a.out << readAll(doh.log());
    EXPECT_TRUE(inAlias(a.addresses[0])) << a.out;
    EXPECT_LE(maxTTL(a), 30u) << a.out;
    EXPECT_EQ(who(rig, a.addresses[0]), std::string(kRecovered4) + " " + kPhys4);
    // Alias-range addresses again over HTTPS: nothing to rewrite them to.
    Reply lost = dig(rig, kVirtual4, "lost.ru", "A");
    EXPECT_EQ(lost.rcode, 2) << lost.out;
    EXPECT_TRUE(lost.addresses.empty()) << lost.out;
  }
  {
    SCOPED_TRACE("domestic names, physical dnsmasq");
    physical.stop();
    Process other = dnsmasq(rig);
    Reply a = dig(rig, kVirtual4, "mart.ru", "A");
    ASSERT_EQ(a.addresses.size(), 1u) << a.out;
    EXPECT_TRUE(inPrefix(nv::split::alias4, a.addresses[0])) << a.out;
    EXPECT_LE(maxTTL(a), 30u) << a.out;
    Reply aaaa = dig(rig, kVirtual6, "mart.ru", "AAAA");
    ASSERT_EQ(aaaa.addresses.size(), 1u) << aaaa.out;
    EXPECT_TRUE(inPrefix(nv::split::alias6, aaaa.addresses[0])) << aaaa.out;
    EXPECT_EQ(who(rig, a.addresses[0]), std::string(kMart4) + " " + kPhys4);
    EXPECT_EQ(who(rig, aaaa.addresses[0]), std::string(kMart6) + " " + kPhys6);
  }
}

struct Ping {
  int status = -1;
  std::string out;
};

Ping ping(Rig& rig, const std::string& address, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ping", "-n", "-c", "2", "-i", "0.3", "-W", "3"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(address);
  auto r = rig.run(rig.osNs(), argv, 30s);
  return {r.status, r.out};
}

// Pings to direct destinations (an address on the list and an alias, in each family) are
// answered from the address pinged, with ping's own identifier, sequence numbers and data
// (ping checks all three, and the kernel or ping the checksum); a ping to a far address goes
// through the tunnel; fragments and echoes to destinations the relay does not serve get
// nothing. The session is CONNECT-IP here, so the tunnel's DNS also travels as datagrams.
TEST(DnsRig, EchoRelayAndTunnelDnsOverConnectIP) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!haveTools() || ::access("/usr/bin/ping", X_OK) != 0)
    GTEST_SKIP() << "kdig, unbound, dnsmasq and ping are needed (scripts/setup.sh)";
  Rig rig(dnsRigOptions(Transport::connectIP));
  ASSERT_EQ(rig.error(), "");
  addAddresses(rig);
  Process physical = dnsmasq(rig);
  Process tunnel = tunnelResolver(rig);
  ASSERT_TRUE(rig.waitOnline(30s)) << rig.events();

  {
    SCOPED_TRACE("tunnel DNS over CONNECT-IP");
    uint64_t before = rig.forwardedTo(kTunnelResolver);
    Reply a = dig(rig, kVirtual6, "far.example", "A");
    EXPECT_EQ(a.addresses, std::vector<std::string>{kFar4}) << a.out << rig.events();
    EXPECT_EQ(a.ttls, std::vector<uint32_t>{3600}) << a.out;
    Reply big = dig(rig, kVirtual4, "bigfar.example", "A", {"+bufsize=1232", "+ignore"});
    EXPECT_FALSE(big.tc) << big.out;
    EXPECT_EQ(big.addresses, sortedRange("10.77.1.")) << big.out;
    EXPECT_GT(rig.forwardedTo(kTunnelResolver), before);
  }

  Reply shop = dig(rig, kVirtual4, "shop.ru", "A");
  ASSERT_EQ(shop.addresses.size(), 1u) << shop.out << rig.events();
  const std::string alias = shop.addresses[0];
  ASSERT_TRUE(inAlias(alias)) << alias;
  Reply mart = dig(rig, kVirtual6, "mart.ru", "AAAA");
  ASSERT_EQ(mart.addresses.size(), 1u) << mart.out;
  const std::string alias6 = mart.addresses[0];
  ASSERT_TRUE(inAlias(alias6)) << alias6;

  for (const std::string& to : {std::string(kDirect4), alias, std::string(kDirect6), alias6, std::string(kFar4)}) {
    SCOPED_TRACE(to);
    Ping p = ping(rig, to);
    EXPECT_EQ(p.status, 0) << p.out;
    EXPECT_NE(p.out.find("2 received"), std::string::npos) << p.out;
    for (const char* seq : {"icmp_seq=1 ", "icmp_seq=2 "})
      EXPECT_NE(p.out.find("from " + to + ": " + seq), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("ttl=64"), std::string::npos) << p.out;
    for (const char* bad : {"DUP!", "BAD CHECKSUM", "wrong"})
      EXPECT_EQ(p.out.find(bad), std::string::npos) << p.out;
  }
  EXPECT_GT(rig.forwardedTo(kFar4), 0u) << "the far echo did not go through the tunnel";
  EXPECT_EQ(rig.forwardedTo(kDirect4), 0u) << "a direct echo went through the tunnel";
  EXPECT_EQ(rig.forwardedTo(kDirect6), 0u) << "a direct echo went through the tunnel";

  // An alias in the handed-out block that was never handed out.
  auto a = *nv::IPAddr::parse(alias);
  auto b = a.bytes4();
  b[3] = uint8_t(b[3] + 128);
  const std::string unknown = nv::IPAddr::v4(b).str();
  struct Silent {
    std::string to;
    std::vector<std::string> extra;
  };
  const std::vector<Silent> silent = {
      {kDirect4, {"-s", "3000", "-M", "dont"}},  // fragmented at the TUN's 1,280 bytes
      {kDirect6, {"-s", "3000", "-M", "dont"}},
      {kVirtual4, {}},
      {unknown, {}},
  };
  // Side by side: each waits out its time-out.
  std::vector<Ping> got(silent.size());
  std::vector<std::thread> waiting;
  for (size_t i = 0; i < silent.size(); ++i)
    waiting.emplace_back([&, i] { got[i] = ping(rig, silent[i].to, silent[i].extra); });
  for (auto& t : waiting) t.join();
  for (size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(silent[i].to + (silent[i].extra.empty() ? "" : " " + silent[i].extra[1]));
    EXPECT_NE(got[i].status, 0) << got[i].out;
    EXPECT_NE(got[i].out.find("2 packets transmitted, 0 received"), std::string::npos) << got[i].out;
  }
}

// The tests' addresses mean what they say only while the routing list agrees.
TEST(DnsRigAddresses, NamesAndAddressesAreWhatTheTestsAssume) {
  auto policy = nv::rupolicy::Load();
  ASSERT_TRUE(policy) << nv::errorText(policy.err);
  const auto& p = *policy.value;
  for (const char* n : {"shop.ru.", "bank.ru.", "many.ru.", "poisoned.ru.", "lost.ru.", "mart.ru."})
    EXPECT_TRUE(p.Domain(n)) << n;
  for (const char* n : {"far.example.", "bigfar.example."}) EXPECT_FALSE(p.Domain(n)) << n;
  auto ip = [](const char* s) { return *nv::IPAddr::parse(s); };
  EXPECT_TRUE(p.IP(ip(kResolver)));  // so that only domestic names are sent to it
  EXPECT_TRUE(nv::split::publicTarget(ip(kResolver)));
  EXPECT_FALSE(nv::split::publicTarget(ip(kTunnelResolver)));  // so that they are never sent there
  for (const char* a : {kReal4, kReal6, kRecovered4, kMart4, kMart6, "93.184.217.1"}) {
    EXPECT_FALSE(p.IP(ip(a))) << a;
    EXPECT_TRUE(nv::split::publicTarget(ip(a))) << a;
  }
}

}  // namespace
