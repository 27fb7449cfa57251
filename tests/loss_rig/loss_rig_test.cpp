// Real programs in the os namespace reach the far servers through the tunnel while 1, 2 and
// 5% of the packets on the physical link are lost in each direction: a download completes
// byte for byte and most pings come back during the loss, and once it ends every ping does,
// on the same session (no redial).
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/router_rig/rig.hpp"

namespace {

using namespace nv::testing::rig;
using namespace std::chrono_literals;

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Echo replies ping counted; -1 when its summary is missing.
int received(const RunResult& r) {
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex(R"((\d+) received)"))) return -1;
  return std::stoi(m[1]);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

struct LossCase {
  const char* name;
  Transport transport;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossRig : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossRig, TrafficGoesOnUnderLossAndRecoversAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  RigOptions o;
  o.transport = GetParam().transport;
  o.blobBytes = 2 << 20;
  o.iperf = false;
  Rig rig(o);
  ASSERT_EQ(rig.error(), "");
  ASSERT_TRUE(rig.waitOnline(30s)) << rig.events();
  const std::string far = kFar4;
  for (int percent : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(percent) + "% loss");
    ASSERT_TRUE(rig.setLoss(percent));
    const std::string file = rig.dir() + "/got-" + std::to_string(percent);
    auto got = rig.run(rig.osNs(),
                       {"curl", "-q", "-sS", "--noproxy", "*", "--connect-timeout", "30", "--max-time", "120", "-o",
                        file, "http://" + far + ":" + std::to_string(kWebPort) + "/blob"},
                       150s);
    EXPECT_EQ(got.status, 0) << got.out << rig.events();
    EXPECT_TRUE(fileBytes(file) == rig.blob()) << "the download came back short or changed";
    auto during = rig.run(rig.osNs(), {"ping", "-n", "-q", "-c", "10", "-i", "0.2", "-W", "2", far}, 30s);
    EXPECT_GE(received(during), 5) << during.out;
    ASSERT_TRUE(rig.setLoss(0));
    // Sent right after the loss ends, each given a second: all come back.
    auto after = rig.run(rig.osNs(), {"ping", "-n", "-q", "-c", "5", "-i", "0.2", "-W", "1", far}, 30s);
    EXPECT_EQ(received(after), 5) << after.out << rig.events();
  }
  std::string events = rig.events();
  EXPECT_EQ(count(events, R"("phase":"dialing")"), 1u) << "the session was dialled again: " << events;
}

INSTANTIATE_TEST_SUITE_P(Transports, LossRig,
                         ::testing::Values(LossCase{"Http2", Transport::h2}, LossCase{"ConnectIP", Transport::connectIP}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
