// The last leased address record: written by an engine's leased connect, replaced in one step
// by a rename, and left as it was by every failure.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/internal/leasestate/recorder.hpp"
#include "tests/engine/engine_events.hpp"
#include "tests/exitserver/exit_server.hpp"

namespace nv::enginetest {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in the directory that a record could have left behind.
std::vector<std::string> leaseFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n == leasestate::kFileName || n.rfind(".last-lease-", 0) == 0) out.push_back(n);
  }
  return out;
}

struct Run {
  std::string log;
  bool reached = false;
};

// Starts an engine on dir and waits for the state phase.
Run runEngine(const testing::h2::ExitServer& server, const std::string& dir, const std::string& phase) {
  LaunchParams params{server.origin(), server.address(), server.caPEM()};
  params.dynamicAddress = true;
  std::string req = launch(params);
  uint64_t h = NVStart(req.c_str(), 1, dir.c_str());
  EXPECT_NE(h, 0u);
  EventLog log(h);
  Run r;
  r.reached = log.waitState(phase) != nullptr;
  NVStop(h);
  r.log = log.text();
  return r;
}

TEST(LeaseRecord, EngineRecordsTheLeaseAndKeepsItOnFailure) {
  testing::h2::ExitServer server;
  testing::h2::ExitScript leased;
  leased.lease = {{"100.64.7.9", "100.64.0.1"}};
  server.setScript(leased);
  fs::path dir = stateDir("lease");

  auto up = runEngine(server, dir, "online");
  ASSERT_TRUE(up.reached) << up.log;
  EXPECT_EQ(read(dir / leasestate::kFileName), "100.64.7.9\n");
  EXPECT_EQ(leaseFiles(dir), (std::vector<std::string>{leasestate::kFileName})) << "no temporary file left";
  struct stat st{};
  ASSERT_EQ(::stat((dir / leasestate::kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto header = server.seen().at(0).headers;
  EXPECT_NE(std::find(header.begin(), header.end(), std::pair<std::string, std::string>("x-neravel-version", "2")),
            header.end());

  // A refused connect leaves the record alone.
  testing::h2::ExitScript refuse;
  refuse.status = 403;
  server.setScript(refuse);
  auto down = runEngine(server, dir, "blocked");
  ASSERT_TRUE(down.reached) << down.log;
  EXPECT_EQ(read(dir / leasestate::kFileName), "100.64.7.9\n");
  EXPECT_EQ(leaseFiles(dir), (std::vector<std::string>{leasestate::kFileName}));
  fs::remove_all(dir);
}

TEST(LeaseRecord, ReplacedByRenameAndUnchangedWhenTheWriteFails) {
  fs::path dir = stateDir("rename");
  fs::path record = dir / leasestate::kFileName;
  auto rec = leasestate::Recorder(dir.string());
  rec(*IPAddr::parse("10.20.30.40"));
  ASSERT_EQ(read(record), "10.20.30.40\n");

  // A reader holding the old record still sees it whole: the new one is another file that
  // took the name, not the old file rewritten in place.
  fs::path held = dir / "held";
  fs::create_hard_link(record, held);
  rec(*IPAddr::parse("100.64.7.9"));
  EXPECT_EQ(read(record), "100.64.7.9\n");
  EXPECT_EQ(read(held), "10.20.30.40\n");
  EXPECT_FALSE(fs::equivalent(record, held));
  fs::remove(held);

  // A write that fails (no file may grow, even for root) keeps the earlier record and
  // leaves no temporary file.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  rec(*IPAddr::parse("1.2.3.4"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(read(record), "100.64.7.9\n");
  EXPECT_EQ(leaseFiles(dir), (std::vector<std::string>{leasestate::kFileName}));

  // A record that cannot take the name (a directory is in the way) leaves nothing behind.
  fs::path blocked = stateDir("rename-blocked");
  fs::create_directories(blocked / leasestate::kFileName / "x");
  leasestate::Recorder(blocked.string())(*IPAddr::parse("1.2.3.4"));
  EXPECT_TRUE(fs::is_directory(blocked / leasestate::kFileName));
  EXPECT_EQ(leaseFiles(blocked), (std::vector<std::string>{leasestate::kFileName}));
  fs::remove_all(dir);
  fs::remove_all(blocked);
}

}  // namespace
}  // namespace nv::enginetest
