// DiagnosticJournal keeps process-wide state: ctest runs every case in its own process, and each
// case points the settings at its own directory before the journal's first use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <latch>
#include <thread>

#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/journal_testing.hpp"

using namespace nv::journal;
using namespace nv::journal::test;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The wall clock's starting point, 08:00 UTC on a whole second, so the expected utc texts can be
// written out literally.
const Time t0 = sys_days(year(2026) / 5 / 1) + hours(8);

// Static, since the journal's queue may still read it while the process exits.
struct WallClock {
  // Nanoseconds since the epoch, atomic because a test moves the clock while another thread may be
  // reading it.
  std::atomic<int64_t> ns{duration_cast<nanoseconds>(t0.time_since_epoch()).count()};
  Time now() const { return Time(duration_cast<Time::duration>(nanoseconds(ns.load()))); }
  void set(Time t) { ns = duration_cast<nanoseconds>(t.time_since_epoch()).count(); }
} wall;

// The journal's directory is derived from the settings: the data home, then the group's name, then
// Diagnostics. If configure names another group, dir and rows() no longer point at the journal's
// files.
class Journal : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data = tmp.path / "data";
  fs::path dir = data / "group.test" / "Diagnostics";
  std::shared_ptr<nv::ScaledClock> timers = std::make_shared<nv::ScaledClock>(1);

  // A test may call this again after SetUp to replace the settings, provided the journal hasn't
  // been used yet. The temporary stream closes at the end of its statement, so the file is
  // complete before anything can read it.
  void configure(const std::string& config, int timerFactor = 1) {
    std::ofstream(tmp.path / "neravel.conf") << config;
    setenv("NERAVEL_CONFIG", (tmp.path / "neravel.conf").c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    timers = std::make_shared<nv::ScaledClock>(timerFactor);
    // Two separate clocks: timers paces the waits between prunes and can be sped up, while wall
    // supplies the time of day and moves only when a test sets it.
    testhooks::useClocks(timers, [] { return wall.now(); });
  }
  void SetUp() override { configure("NeravelAppGroup = group.test\n"); }
  // Reads through a connection of its own, so records still waiting in the queue don't show; flush
  // first.
  std::vector<std::string> rows() { return Db(dir / "history.sqlite3").column("SELECT line FROM event ORDER BY rowid"); }
};

}  // namespace

TEST(Queue, SerialOrderSyncResultsAndErrors) {
  SerialQueue q("test");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) q.async([&, i] { seen.push_back(i); });
  q.async([] { throw std::runtime_error("ignored"); });  // does not end the queue
  // sync queues behind the 100 jobs and the throwing one, so its return proves that all of them
  // have run. That is also why seen can be read afterwards without a lock.
  EXPECT_EQ(q.sync([&] { return seen.size(); }), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  // running() is true inside one of the queue's jobs and false for a caller outside it.
  EXPECT_TRUE(q.sync([&] { return q.running(); }));
  EXPECT_FALSE(q.running());
  // An exception in a sync job reaches the caller, whereas one in an async job is swallowed.
  EXPECT_THROW(q.sync([]() -> int { throw JournalFailure::storage(); }), JournalFailure);
}

TEST(Queue, TimerFiresAfterFirstThenRepeats) {
  // The factor is 180000, and 3600 s / 180000 = 0.02 s.
  auto clock = std::make_shared<nv::ScaledClock>(3600 * 50);  // an hour in 20 ms
  SerialQueue q("test", clock);
  std::atomic<int> fired{0};
  q.every(hours(1), hours(1), [&] { ++fired; });
  while (fired < 3) std::this_thread::sleep_for(milliseconds(5));
  // The clock reports the waits as they were asked for, before scaling, so full hours are expected
  // here.
  auto asked = clock->requested();
  ASSERT_GE(asked.size(), 3u);
  for (auto d : asked) EXPECT_EQ(d, hours(1));
}

TEST_F(Journal, RecordUsesTheCallTimeAndCallOrder) {
  std::latch release(1);
  // Blocking the queue keeps both records unwritten while the wall clock moves on. If the time
  // were taken at writing, both lines would show 09:00 instead of 08:00:00.000 and 08:00:00.005.
  DiagnosticJournal::queue().async([&] { release.wait(); });  // the queue is busy
  DiagnosticJournal::record("ui_open", {{"phase", "opened"}});
  wall.set(t0 + milliseconds(5));
  DiagnosticJournal::record("vpn_ping", {{"result", "ok"}, {"ms", "42"}});  // "vpn_" names too
  wall.set(t0 + hours(1));
  EXPECT_FALSE(fs::exists(dir));  // record only enqueued
  release.count_down();
  DiagnosticJournal::flush();
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "{\"event\":\"ui_open\",\"phase\":\"opened\",\"utc\":\"2026-05-01T08:00:00.000Z\"}",
                        "{\"event\":\"vpn_ping\",\"ms\":42,\"result\":\"ok\",\"utc\":\"2026-05-01T08:00:00.005Z\"}",
                    }));
  EXPECT_EQ(DiagnosticJournal::recent(), rows());
  EXPECT_FALSE(DiagnosticJournal::systemProvider());
}

TEST_F(Journal, FlushWaitsForEveryRecord) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) DiagnosticJournal::record("ui_command", {{"attempt", std::to_string(i)}});
    });
  for (auto& t : threads) t.join();
  // An event off the allow-list adds no row, so the total stays at 4 threads × 50 records = 200.
  DiagnosticJournal::record("not_allowed", {{"attempt", "1"}});
  DiagnosticJournal::flush();
  EXPECT_EQ(rows().size(), 200u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // The group's directory is also created by the journal and must be just as closed to other
  // users.
  EXPECT_EQ(modeOf(data / "group.test"), 0700u);
}

TEST_F(Journal, EmptyGroupLosesRecordsAndFailsReads) {
  configure("NeravelAppGroup=\n");
  DiagnosticJournal::record("ui_open", {{"phase", "opened"}});
  DiagnosticJournal::flush();
  // The second round shows that the failure repeats and that the first attempt left nothing half
  // open.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(DiagnosticJournal::recent(), JournalFailure);
    EXPECT_THROW(DiagnosticJournal::exportReport(), JournalFailure);
  }
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Journal, FailedOpenIsTriedAgain) {
  fs::create_directories(data);
  // A plain file where the group's directory has to go makes the open fail.
  std::ofstream(data / "group.test") << "in the way";
  DiagnosticJournal::record("ui_open", {{"phase", "opened"}});  // lost
  EXPECT_THROW(DiagnosticJournal::recent(), fs::filesystem_error);
  fs::remove(data / "group.test");
  // The next call opens the store anew. The empty result shows that the earlier record was
  // dropped, not kept for a later try.
  EXPECT_TRUE(DiagnosticJournal::recent().empty());
  DiagnosticJournal::record("ui_open", {{"phase", "saved"}});
  auto lines = DiagnosticJournal::recent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("saved"), std::string::npos);
}

TEST_F(Journal, ExportThroughTheQueue) {
  wall.set(system_clock::now());
  DiagnosticJournal::record("ui_export", {{"kind", "share"}});
  auto path = DiagnosticJournal::exportReport();
  EXPECT_EQ(path.parent_path(), dir);
  auto body = readFile(path);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2);
  EXPECT_NE(body.find("\"kind\":\"share\""), std::string::npos);
}

TEST_F(Journal, HourlyPruneStartsAnHourAfterTheOpen) {
  // 3600 s / 72000 = 0.05 s. This has to come before the first record, which opens the journal and
  // starts its timer.
  configure("NeravelAppGroup=group.test\n", 3600 * 20);  // an hour in 50 ms
  for (int i = 0; i < 20; ++i) DiagnosticJournal::record("ui_open", {{"attempt", std::to_string(i)}});
  DiagnosticJournal::flush();
  auto asked = timers->requested();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), hours(1));
  // A line that turns old without any further journal call goes at a timer's prune.
  Db db(dir / "history.sqlite3");
  // One millisecond past 30 days before the wall clock, which still stands at t0. Inserting
  // through the second connection avoids a journal call that could prune by itself.
  db.exec("INSERT INTO event(stamp,line) VALUES(" + std::to_string(stamp(t0 - days(30) - milliseconds(1))) + ",'old')");
  // Polls for up to 1000 × 10 ms, about ten seconds, since the prune happens on the journal's own
  // thread.
  for (int i = 0; i < 1000 && !db.column("SELECT count(*) FROM event WHERE line='old'").empty() &&
                  db.column("SELECT count(*) FROM event WHERE line='old'")[0] != "0";
       ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(db.column("SELECT count(*) FROM event WHERE line='old'"), std::vector<std::string>{"0"});
  // The prune must take only the old row; the 20 lines stamped t0 stay.
  EXPECT_EQ(rows().size(), 20u);
}
