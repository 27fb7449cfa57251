// The database shared with other processes: a second writer waits for the write lock, and a
// writer killed mid-write loses no committed line and leaves the file sound.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <regex>
#include <set>
#include <thread>

#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "clients/linux/Shared/journal/storage.hpp"
#include "tests/support/child_process.hpp"

using namespace nv::journal;
using namespace nv::journal::test;
using namespace std::chrono;
namespace fs = std::filesystem;
using nv::testing::Child;

namespace {

class Processes : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp.path / "Diagnostics";
  std::string helper = NV_JOURNAL_HELPER;

  std::multiset<long> attempts() {
    std::multiset<long> out;
    std::regex re("\"attempt\":(\\d+)");
    for (auto& l : Db(dir / "history.sqlite3").column("SELECT line FROM event")) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.insert(std::stol(m[1]));
    }
    return out;
  }
};

}  // namespace

TEST_F(Processes, TwoWritersAtOnce) {
  JournalStorage store(dir);
  Child child({helper, "write", dir.string(), "300"}, Child::Piped{});
  for (int i = 0; i < 300; ++i)
    store.append("ui_open", {{"attempt", std::to_string(i)}}, system_clock::now());
  ASSERT_EQ(child.wait(), 0);
  auto seen = attempts();
  EXPECT_EQ(seen.size(), 600u);
  for (long i = 0; i < 300; ++i) EXPECT_EQ(seen.count(i), 2u) << i;
}

TEST_F(Processes, WriterWaitsForTheOtherProcessesLock) {
  JournalStorage store(dir);
  Child child({helper, "hold", dir.string(), "1500"}, Child::Piped{});
  ASSERT_EQ(child.line(), "locked");
  auto start = steady_clock::now();
  EXPECT_NO_THROW(store.append("ui_open", {{"attempt", "1"}}, system_clock::now()));
  // It could only get in once the other process committed.
  EXPECT_GE(steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(child.line(), "done");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(attempts(), (std::multiset<long>{1, 999}));
}

TEST_F(Processes, KilledWriterLosesNoCommittedLine) {
  std::mt19937 rng(12345);
  std::set<long> announced, unannounced;  // the latter: the one line a round may commit unseen
  for (long round = 0; round < 5; ++round) {
    long start = round * 1000000;
    Child child({helper, "write", dir.string(), "100000000", std::to_string(start)}, Child::Piped{});
    long stopAfter = start + 20 + long(rng() % 200), last = -1;
    while (last < stopAfter) {
      auto l = child.line();
      ASSERT_TRUE(l) << "helper ended early";
      last = std::stol(*l);
      announced.insert(last);
    }
    child.sendSignal(SIGKILL);
    // What it announced before it died may still sit in the pipe.
    while (auto l = child.line()) {
      last = std::stol(*l);
      announced.insert(last);
    }
    EXPECT_EQ(child.wait(), -1);
    EXPECT_EQ(child.endSignal(), SIGKILL);
    unannounced.insert(last + 1);

    // The file is sound and still writable, and holds each announced line exactly once.
    JournalStorage store(dir);
    Db db(dir / "history.sqlite3");
    EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    auto seen = attempts();
    for (long a : announced) ASSERT_EQ(seen.count(a), 1u) << "round " << round << " line " << a;
    for (long a : seen) ASSERT_TRUE(announced.count(a) || unannounced.count(a)) << a;
    store.append("ui_open", {{"phase", "opened"}}, system_clock::now());
  }
}

TEST_F(Processes, TunnelHostRecordsNothing) {
  fs::path data = tmp.path / "data";
  std::ofstream(tmp.path / "neravel.conf") << "NeravelAppGroup=group.test\n";
  std::vector<std::string> env = {"XDG_DATA_HOME=" + data.string(), "NERAVEL_CONFIG=" + (tmp.path / "neravel.conf").string()};
  fs::create_directories(tmp.path / "bin");
  fs::copy_file(helper, tmp.path / "bin" / "neravel-tunnel");

  Child tunnel({(tmp.path / "bin" / "neravel-tunnel").string(), "record"}, Child::Piped{}, env);
  EXPECT_EQ(tunnel.line(), "provider=1 recent=0");
  EXPECT_EQ(tunnel.wait(), 0);
  EXPECT_FALSE(fs::exists(data / "group.test"));
  // Its journal lives in its own Application Support folder.
  EXPECT_EQ(Db(data / "neravel-tunnel" / "Diagnostics" / "history.sqlite3").column("SELECT count(*) FROM event"),
            std::vector<std::string>{"0"});

  Child app({helper, "record"}, Child::Piped{}, env);
  EXPECT_EQ(app.line(), "provider=0 recent=1");
  EXPECT_EQ(app.wait(), 0);
  EXPECT_EQ(Db(data / "group.test" / "Diagnostics" / "history.sqlite3").column("SELECT count(*) FROM event"),
            std::vector<std::string>{"1"});
}

// The process ends while its journal's thread still writes: statics are destroyed on the way
// out, and nothing that thread uses may be among them (the sanitizer would stop the process).
TEST_F(Processes, ExitingWhileTheJournalWrites) {
  std::ofstream(tmp.path / "neravel.conf") << "NeravelAppGroup=group.test\n";
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (tmp.path / "data").string(),
                                  "NERAVEL_CONFIG=" + (tmp.path / "neravel.conf").string()};
  Child app({helper, "exit", "2000"}, Child::Piped{}, env);
  EXPECT_EQ(app.line(), "recorded");
  auto status = app.waitFor(seconds(30));
  ASSERT_TRUE(status) << "the exit hung";
  EXPECT_EQ(*status, 0) << "signal " << app.endSignal();
}
