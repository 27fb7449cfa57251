// Real programs in the os namespace (curl, iperf3) reach real servers through the engine:
// far destinations through the tunnel and the forwarding exit server, direct destinations
// over the physical side. Each case builds its own namespaces, so the table stays short.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/ip.hpp"
#include "core/internal/rupolicy/policy.hpp"
#include "tests/router_rig/rig.hpp"

namespace {

using namespace nv::testing::rig;
using namespace std::chrono_literals;

std::string urlHost(const std::string& a) { return a.find(':') != std::string::npos ? "[" + a + "]" : a; }

std::vector<std::string> curl(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-q", "-sS", "-g", "--noproxy", "*", "--connect-timeout", "20",
                                   "--max-time", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return argv;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct PathCase {
  const char* name;
  Transport transport;
  int mtu;
  bool direct;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class RouterRig : public ::testing::TestWithParam<PathCase> {};

// Both families in one rig: the source the server sees names the path, the blob arrives
// byte for byte, and an iperf3 upload of a fixed size completes.
TEST_P(RouterRig, CurlAndIperfTakeTheirPath) {
  const PathCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  RigOptions o;
  o.transport = c.transport;
  o.mtu = c.mtu;
  Rig rig(o);
  ASSERT_EQ(rig.error(), "");
  ASSERT_TRUE(rig.waitOnline(30s)) << rig.events();

  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string host = c.direct ? (v6 ? kDirect6 : kDirect4) : (v6 ? kFar6 : kFar4);
    const std::string want = c.direct ? (v6 ? kPhys6 : kPhys4) : (v6 ? kTunnel6 : kTunnel4);
    const std::string base = "http://" + urlHost(host) + ":" + std::to_string(kWebPort);
    uint64_t forwarded = rig.forwardedTo(host);

    auto ip = rig.run(rig.osNs(), curl(base + "/ip"), 90s);
    ASSERT_EQ(ip.status, 0) << ip.out << rig.events();
    EXPECT_EQ(ip.out, want);

    const std::string file = rig.dir() + (v6 ? "/got6" : "/got4");
    auto got = rig.run(rig.osNs(), curl(base + "/blob", {"-o", file}), 90s);
    ASSERT_EQ(got.status, 0) << got.out;
    auto bytes = fileBytes(file);
    EXPECT_EQ(bytes.size(), rig.blob().size());
    EXPECT_TRUE(bytes == rig.blob()) << "the blob came back changed";

    // iperf3's receiver count is what the server had read when the sender's end reached it: with
    // the sockets' default buffers all 2 MB fit in them, and a server that got no turn on a busy
    // machine reports 0. Small socket buffers (-w, both ends) hold the sender back until the
    // server has read most of the upload.
    auto perf = rig.run(rig.osNs(),
                        {"iperf3", "-c", host, "-p", std::to_string(kIperfPort), "-n", "2M", "-w", "64K", "-J",
                         "--connect-timeout", "20000"},
                        90s);
    ASSERT_EQ(perf.status, 0) << perf.out;
    auto j = nlohmann::json::parse(perf.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << perf.out;
    // The sender's count is exact with -n; the receiver's summary may close a little early.
    EXPECT_GE(j["end"]["sum_sent"].value("bytes", 0.0), 2.0 * 1024 * 1024) << perf.out;
    EXPECT_GT(j["end"]["sum_received"].value("bytes", 0.0), 0.0) << perf.out;

    if (c.direct) EXPECT_EQ(rig.forwardedTo(host), forwarded) << "direct traffic went through the tunnel";
    else EXPECT_GT(rig.forwardedTo(host), forwarded);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RouterRig,
                         ::testing::Values(PathCase{"TunnelH2Mtu1280", Transport::h2, 1280, false},
                                           PathCase{"TunnelH2Mtu1500", Transport::h2, 1500, false},
                                           PathCase{"TunnelH2Mtu9000", Transport::h2, 9000, false},
                                           PathCase{"TunnelConnectIPMtu1280", Transport::connectIP, 1280, false},
                                           PathCase{"DirectMtu1280", Transport::h2, 1280, true},
                                           PathCase{"DirectMtu1500", Transport::h2, 1500, true},
                                           PathCase{"DirectMtu9000", Transport::h2, 9000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A direct destination whose port is closed: the router's own dial is refused, so curl is
// refused too (exit 7), well before its connect time-out (which would be exit 28), and
// nothing enters the tunnel.
TEST(RouterRigDirect, RefusedDialIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  RigOptions o;
  o.iperf = false;
  o.blobBytes = 1;
  Rig rig(o);
  ASSERT_EQ(rig.error(), "");
  ASSERT_TRUE(rig.waitOnline(30s)) << rig.events();
  for (const char* host : {kDirect4, kDirect6}) {
    SCOPED_TRACE(host);
    auto r = rig.run(rig.osNs(), curl("http://" + urlHost(host) + ":9/"), 60s);
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_EQ(rig.forwardedTo(host), 0u) << "the connection attempt went through the tunnel";
  }
}

// The rig's addresses mean what it says only while the routing list agrees with them.
TEST(RouterRigAddresses, DirectAddressesAreOnTheList) {
  auto policy = nv::rupolicy::Load();
  ASSERT_TRUE(policy) << nv::errorText(policy.err);
  for (const char* a : {kDirect4, kDirect6}) EXPECT_TRUE(policy.value->IP(*nv::IPAddr::parse(a))) << a;
  for (const char* a : {kFar4, kFar6, kUplink4, kUplink6}) EXPECT_FALSE(policy.value->IP(*nv::IPAddr::parse(a))) << a;
}

}  // namespace
