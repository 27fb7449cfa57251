/*
 * Exercises the store against a real SQLite file in a temporary directory. A second handle on the
 * same database lets tests read committed rows and plant rows that the store's own write path
 * would not produce. The store takes the time as an argument, so window and prune limits are
 * tested to the millisecond without waiting. Report clean-up goes by file dates instead, so those
 * tests start from the real clock and set the dates with touch.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "clients/linux/Shared/journal/storage.hpp"

using namespace nv::journal;
using namespace nv::journal::test;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// A fixed time for tests that look at rows. Tests that keep report files use the system clock,
// because a new file gets its date from there and would not match this one.
const Time t0 = sys_days(year(2026) / 3 / 1) + hours(12);
constexpr auto oneDay = hours(24);
constexpr auto thirtyDays = JournalStorage::window;

class Storage : public ::testing::Test {
 protected:
  TempDir tmp;
  // Two levels that do not exist yet, so opening has to create both. The members below depend on
  // their order: the store makes the database before db opens it.
  fs::path dir = tmp.path / "base" / "Diagnostics";
  std::unique_ptr<JournalStorage> store = std::make_unique<JournalStorage>(dir);
  Db db{dir / "history.sqlite3"};

  // Gives the stamps as decimal text in insertion order, which is why the tests compare with
  // to_string.
  std::vector<std::string> eventStamps() { return db.column("SELECT stamp FROM event ORDER BY rowid"); }
  // A row put in behind the store's back, as an older process would have left it.
  void insertOld(Time t, const std::string& line = "old") {
    // The values are pasted into the SQL, so line must not contain a single quote.
    db.exec("INSERT INTO event(stamp,line) VALUES(" + std::to_string(stamp(t)) + ",'" + line + "')");
  }
  // The owner decides visibility: a row with the empty owner shows up in readings, one with any
  // other owner does not.
  void insertDirect(const std::string& id, const std::string& owner, Time t, const std::string& line) {
    db.exec("INSERT INTO direct_event(id,owner,stamp,line) VALUES('" + id + "','" + owner + "'," +
            std::to_string(stamp(t)) + ",'" + line + "')");
  }
  std::vector<fs::path> files(const std::string& ext) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ext) out.push_back(e.path());
    return out;
  }
  // Creates the file if needed and sets its access and modification times to when; the clean-up
  // reads the latter. The nanosecond count is split into whole seconds and the rest, as timespec
  // wants.
  void touch(const fs::path& p, system_clock::time_point when) {
    if (!fs::exists(p)) std::ofstream(p) << "x";
    auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
};

}  // namespace

TEST_F(Storage, OpenCreatesPrivateDirectoryAndSchema) {
  EXPECT_EQ(modeOf(tmp.path / "base"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  auto names = db.column("SELECT name FROM sqlite_master ORDER BY name");
  // The last name is the index SQLite adds by itself for the text primary key of direct_event.
  EXPECT_EQ(names, (std::vector<std::string>{"direct_event", "direct_owner", "event", "event_stamp",
                                             "sqlite_autoindex_direct_event_1"}));
  // WAL mode is recorded in the database file, so the second handle sees it too.
  EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  store->append("ui_open", {{"phase", "opened"}}, t0);
  // The old store is closed first, so the next line is a true reopening and not a second
  // connection beside it.
  store.reset();
  store = std::make_unique<JournalStorage>(dir);  // opening again loses nothing
  EXPECT_EQ(eventStamps(), std::vector<std::string>{std::to_string(stamp(t0))});
  EXPECT_EQ(db.column("SELECT line FROM event"),
            std::vector<std::string>{"{\"event\":\"ui_open\",\"phase\":\"opened\",\"utc\":\"2026-03-01T12:00:00.000Z\"}"});
}

TEST_F(Storage, OpenFailures) {
  TempDir other;
  // A plain file stands where a directory is needed, first as the directory itself and then as its
  // parent.
  std::ofstream(other.path / "file") << "x";
  EXPECT_THROW(JournalStorage(other.path / "file"), fs::filesystem_error);
  EXPECT_THROW(JournalStorage(other.path / "file" / "Diagnostics"), fs::filesystem_error);
  fs::create_directories(other.path / "d" / "history.sqlite3");  // no database can be made here
  EXPECT_THROW(JournalStorage(other.path / "d"), JournalFailure);
  fs::create_directories(other.path / "e");
  // SQLite does not read the content when it opens a file, so the failure comes from the schema
  // statements that follow.
  std::ofstream(other.path / "e" / "history.sqlite3") << "this is not a database, only text of some length";
  try {
    JournalStorage s(other.path / "e");
    FAIL();
  } catch (const JournalFailure& f) {
    EXPECT_STREQ(f.what(), "Не удалось открыть журнал Neravel VPN.");
  }
}

TEST_F(Storage, PruneBoundaries) {
  Time now = t0 + thirtyDays + hours(5);
  Time cutoff = now - thirtyDays;
  // This append prunes by its own time, whose cutoff lies another 30 days back. The next one is a
  // millisecond later and not due, so both rows are still there for the prune under test.
  store->append("ui_open", {}, cutoff - milliseconds(1));  // first append prunes (nothing yet)
  store->append("ui_open", {}, cutoff);
  insertDirect("A", "", cutoff - milliseconds(1), "{}");
  insertDirect("B", "scope", cutoff, "{}");
  // In each table one row is a millisecond too old and one sits exactly on the cutoff; the second
  // must stay, whoever owns it.
  store->prune(now);
  EXPECT_EQ(eventStamps(), std::vector<std::string>{std::to_string(stamp(cutoff))});
  EXPECT_EQ(db.column("SELECT id FROM direct_event"), std::vector<std::string>{"B"});
  // Sub-millisecond parts of the prune time do not move the cutoff.
  store->prune(now + microseconds(999));
  EXPECT_EQ(eventStamps().size(), 1u);
  // One whole millisecond moves the cutoff past the remaining row.
  store->prune(now + milliseconds(1));
  EXPECT_TRUE(eventStamps().empty());
}

TEST_F(Storage, WritePathPrunesWhenDue) {
  insertOld(t0 - thirtyDays - milliseconds(1));
  store->append("ui_open", {}, t0);  // first append of the process prunes before inserting
  EXPECT_EQ(eventStamps(), std::vector<std::string>{std::to_string(stamp(t0))});

  insertOld(t0 - thirtyDays);  // old by the time of the next appends
  store->append("ui_open", {}, t0 + minutes(59));
  EXPECT_EQ(eventStamps().size(), 3u);  // not due within the hour
  // Two hours on, a prune would be due, so the unchanged count shows that the name is checked
  // first.
  store->append("bogus_event", {}, t0 + hours(2));
  EXPECT_EQ(eventStamps().size(), 3u);  // not allow-listed: no write, no prune
  // Exactly one hour after the last prune already counts as due. Three rows lose one and gain one.
  store->append("ui_open", {}, t0 + hours(1));
  EXPECT_EQ(eventStamps().size(), 3u);  // due: the old row went, the new one came

  // The last prune was at t0 + 1 h, so by elapsed time alone the next append would not prune. It
  // does, because its time is earlier: four rows lose this one and gain one.
  insertOld(t0 - thirtyDays - hours(2));
  store->append("ui_open", {}, t0 + minutes(1));  // the clock went back: due again at once
  auto stamps = eventStamps();
  EXPECT_EQ(stamps.size(), 4u);
  EXPECT_EQ(std::count(stamps.begin(), stamps.end(), std::to_string(stamp(t0 - thirtyDays - hours(2)))), 0);
}

TEST_F(Storage, RecentLimitOrderAndWindow) {
  EXPECT_TRUE(store->recent(t0).empty());
  // 61 lines, the last two at the same stamp; one line from the future; one exactly 30 days old.
  Time now = t0 + hours(1);
  // Attempts 59 and 60 share the stamp t0 + 59 s, so only their rowids put them in order.
  for (int i = 0; i < 61; ++i)
    store->append("ui_open", {{"attempt", std::to_string(i)}}, t0 + seconds(std::min(i, 59)));
  store->append("ui_open", {{"attempt", "1000"}}, now + milliseconds(1));
  insertOld(now - thirtyDays, "exactly-thirty-days");

  auto lines = store->recent(now);
  ASSERT_EQ(lines.size(), 60u);
  // Attempt 0 and the 30-day-old row fall to the limit, which leaves attempts 1 to 60 at indexes 0
  // to 59. The comma in the search text keeps 1 from matching 10.
  for (int i = 0; i < 60; ++i) EXPECT_NE(lines[i].find("\"attempt\":" + std::to_string(i + 1) + ","), std::string::npos) << i;

  // This reads as of t0 + 10 s: eleven attempts, 0 to 10, plus the old row, which lies inside the
  // window of this earlier time.
  auto all = store->recent(now - hours(1) + seconds(10));
  EXPECT_EQ(all.size(), 12u);  // the 30-oneDay-old line and attempts 0..10
  EXPECT_EQ(all.front(), "exactly-thirty-days");
  // The line from the future is read by neither, but stays.
  EXPECT_EQ(db.column("SELECT count(*) FROM event WHERE line LIKE '%\"attempt\":1000,%'"), std::vector<std::string>{"1"});
}

TEST_F(Storage, ReadingsIncludeReceivedLinesOnly) {
  for (int i = 1; i <= 3; ++i) store->append("ui_open", {{"attempt", std::to_string(i)}}, t0);
  // Frees the number 2 among the event rowids 1 to 3, so the received row with rowid 2 must land
  // between the two that are left.
  db.exec("DELETE FROM event WHERE rowid = 2");
  // Equal stamps: the rowids of both tables are compared as plain numbers.
  db.exec("INSERT INTO direct_event(rowid,id,owner,stamp,line) VALUES(2,'X1',''," + std::to_string(stamp(t0)) +
          ",'received')");
  insertDirect("X2", "owner-scope", t0, "not-received");
  insertDirect("X3", "", t0 - seconds(1), "received-earlier");
  auto lines = store->recent(t0);
  // Four rows, as the one filed under "owner-scope" is left out. The stamp decides first, so the
  // row from a second earlier leads although its rowid is higher.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "received-earlier");
  EXPECT_NE(lines[1].find("\"attempt\":1,"), std::string::npos);
  EXPECT_EQ(lines[2], "received");
  EXPECT_NE(lines[3].find("\"attempt\":3,"), std::string::npos);
  auto body = readFile(store->exportReport(t0));
  EXPECT_NE(body.find("\nreceived-earlier\n"), std::string::npos);
  EXPECT_EQ(body.find("not-received"), std::string::npos);
}

TEST_F(Storage, ExportWritesPrivateReport) {
  Time now = system_clock::now();
  // With no rows the report is the header record alone.
  auto empty = store->exportReport(now);
  std::string header = readFile(empty);
  // The raw string runs over the line end on purpose: the header must finish with one newline and
  // nothing after it. The version may be empty, as it is when the build sets none.
  std::regex head(
      R"(\{"app_version":"[0-9.]*","os":"Linux [^"]*","platform":"Linux","type":"report","utc":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}
)");
  EXPECT_TRUE(std::regex_match(header, head)) << header;
  EXPECT_NE(header.find("\"utc\":\"" + utcText(now) + "\""), std::string::npos);

  // Exactly at the start of the window, so it survives the prunes and is still exported.
  store->append("ui_open", {{"attempt", "1"}}, now - thirtyDays);
  store->append("ui_export", {{"kind", "share"}}, now - seconds(1));
  store->append("ui_open", {{"attempt", "2"}}, now + seconds(1));  // after the export time
  // Its stamp falls between the two appended lines, so the report must mix both tables by time and
  // not list one after the other.
  insertDirect("Y", "", now - seconds(2), "{\"event\":\"vpn_tun\"}");
  auto path = store->exportReport(now);

  EXPECT_NE(path, empty);
  EXPECT_EQ(path.parent_path(), dir);
  // The fixed 4 and the set 8, 9, A, B are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex("Neravel-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.jsonl")))
      << path;
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(files(".part").empty());
  std::string body = readFile(path);
  auto nl = body.find('\n');
  EXPECT_EQ(body.substr(nl + 1),
            "{\"attempt\":1,\"event\":\"ui_open\",\"utc\":\"" + utcText(now - thirtyDays) + "\"}\n"
            "{\"event\":\"vpn_tun\"}\n"
            "{\"event\":\"ui_export\",\"kind\":\"share\",\"utc\":\"" + utcText(now - seconds(1)) + "\"}\n");
}

TEST_F(Storage, ExportModeIgnoresUmask) {
  auto old = umask(0077 | 0044);
  auto path = store->exportReport(system_clock::now());
  // The umask belongs to the whole process, so it is restored before anything is checked.
  umask(old);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(Storage, CleanUpKeepsThreeNewestReportsOfTheDay) {
  Time now = system_clock::now();
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    made.push_back(store->exportReport(now));
    // The three reports become 10, 9 and 8 minutes old, so the order of removal does not hang on
    // how fast they were written.
    touch(made.back(), now - minutes(10 - i));  // distinct dates, oldest first
  }
  // The fourth report is the newest and fills the first of three places; the 9 and 8 minute old
  // ones take the rest, and the 10 minute old one goes.
  made.push_back(store->exportReport(now));
  EXPECT_FALSE(fs::exists(made[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(fs::exists(made[i])) << i;
}

TEST_F(Storage, CleanUpRemovesDayOldFilesAndNothingElse) {
  Time now = system_clock::now();
  // An age equal to the limit already counts as old; one second less does not.
  touch(dir / "Neravel-old.jsonl", now - oneDay);  // exactly a oneDay: removed
  touch(dir / "Neravel-young.jsonl", now - oneDay + seconds(1));
  touch(dir / "Neravel-old.part", now - oneDay - seconds(1));
  touch(dir / "Neravel-young.part", now - hours(23));
  // Far older than the limit, but its extension is neither of the two that the clean-up handles.
  touch(dir / "notes.txt", now - oneDay * 40);
  store->prune(now);
  EXPECT_FALSE(fs::exists(dir / "Neravel-old.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "Neravel-young.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "Neravel-old.part"));
  EXPECT_TRUE(fs::exists(dir / "Neravel-young.part"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "history.sqlite3"));
  // Young ".part" files do not count against the three reports.
  for (int i = 0; i < 3; ++i) touch(dir / ("Neravel-" + std::to_string(i) + ".part"), now);
  auto r1 = store->exportReport(now), r2 = store->exportReport(now);
  // Neravel-young and the two new reports make three. The four part files are the young one from
  // above and the three just made.
  EXPECT_EQ(files(".jsonl").size(), 3u);
  EXPECT_EQ(files(".part").size(), 4u);
  EXPECT_TRUE(fs::exists(r1) && fs::exists(r2));
}

TEST_F(Storage, TokensNeverReachTheDatabase) {
  const std::string secrets[] = {
      "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOjF9", "dGhpcyBpcyBhIHNlY3JldCB0b2tlbg==", "Bearer 3f9a1c77e2d84b6b",
      "a1b2c3d4e5f60718293a4b5c6d7e8f90", "8c1f0e7d6b5a49382716f5e4", "user.name@example.org",
  };
  for (const auto& s : secrets) {
    // All three events are allow-listed, so the lines are written and just the values are dropped.
    // That gives three rows for each of six secrets, the 18 counted at the end.
    store->append("account_https", {{"token", s}, {"operation", s}, {"phase", s}, {"result", s}, {"url_error", s}}, t0);
    store->append("vpn_carrier", {{"phase", "begin"}, {"trace", s}, {"session", s}, {"transport", s}}, t0);
    store->append("ui_import", {{"kind", "pem"}, {"stage", s}, {"message", "failed for " + s}}, t0);
  }
  store.reset();
  std::string bytes;
  // Takes in the files SQLite keeps beside the database as well, so text that reached just its log
  // would be found.
  for (auto& e : fs::directory_iterator(dir)) bytes += readFile(e.path());
  // Shows that the bytes do hold journal lines, without which the searches below would pass on
  // nothing.
  ASSERT_NE(bytes.find("ui_import"), std::string::npos);
  for (const auto& s : secrets) {
    EXPECT_EQ(bytes.find(s), std::string::npos) << s;
    // The first 12 characters would give away a value that was stored cut short.
    EXPECT_EQ(bytes.find(s.substr(0, 12)), std::string::npos) << s;
  }
  EXPECT_EQ(db.column("SELECT count(*) FROM event"), std::vector<std::string>{"18"});
}

TEST_F(Storage, ImmediateTransactionRollsBack) {
  // The insert succeeds inside the transaction before the throw, so an empty table afterwards can
  // only come from the rollback. The exception must also reach the caller unchanged.
  EXPECT_THROW(store->immediate([&] {
    store->append("ui_open", {}, t0);
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_TRUE(eventStamps().empty());
  // The body's result comes back after the commit, and the other connection then sees the row.
  int n = store->immediate([&] {
    store->append("ui_open", {}, t0);
    return 1;
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(eventStamps().size(), 1u);
}
