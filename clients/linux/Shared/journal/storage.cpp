/*
 * Stores sanitised journal lines in SQLite and turns them into short readings or report files.
 * append cleans a line, prunes when due and inserts it; recent and exportReport prune first and
 * then read through rows, which joins both tables into one timeline. prune removes old rows and
 * old report files together and notes its time in lastPrune_, which the write path consults. SQL
 * goes through statement, so a throwing step still finalises its statement.
 */
#include "clients/linux/Shared/journal/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "clients/linux/Platform/settings/directories.hpp"
#include "clients/linux/Shared/common/uuid.hpp"

#ifndef NV_APP_VERSION
#define NV_APP_VERSION ""
#endif

namespace nv::journal {
namespace fs = std::filesystem;

namespace {

// WAL lets another connection read while this one writes. secure_delete overwrites deleted content
// with zeros, so pruned lines do not linger in free pages. IF NOT EXISTS makes the script harmless
// on a database that already has its tables.
constexpr const char* schemaEvent =
    "PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON; "
    "CREATE TABLE IF NOT EXISTS event(stamp INTEGER NOT NULL, line TEXT NOT NULL); "
    "CREATE INDEX IF NOT EXISTS event_stamp ON event(stamp);";
constexpr const char* schemaDirect =
    "CREATE TABLE IF NOT EXISTS direct_event(id TEXT PRIMARY KEY, owner TEXT NOT NULL, stamp INTEGER NOT NULL, "
    "line TEXT NOT NULL); "
    "CREATE INDEX IF NOT EXISTS direct_owner ON direct_event(owner,stamp);";

// The reading view: own lines and the tunnel host's lines received by this process (owner '').
constexpr const char* newestRows =
    "SELECT line FROM (SELECT line, stamp, rowid AS sequence FROM event UNION ALL SELECT line, stamp, rowid FROM "
    "direct_event WHERE owner = '') WHERE stamp BETWEEN ? AND ? ORDER BY stamp DESC, sequence DESC LIMIT 60";
// Both tables number their rows separately, so for equal stamps the rowids are compared as plain
// numbers. This view has no limit, as a report takes the whole window.
constexpr const char* windowRows =
    "SELECT line FROM (SELECT line, stamp, rowid AS sequence FROM event UNION ALL SELECT line, stamp, rowid FROM "
    "direct_event WHERE owner = '') WHERE stamp BETWEEN ? AND ? ORDER BY stamp, sequence";

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Writes a and b in full, although writev may stop anywhere. With 10 bytes and a newline, a result
// of 4 leaves 6 bytes of the first buffer and the newline for the next round; a result of 10
// leaves just the newline.
void writeAll(int fd, std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int n = 2;
  iovec* v = iov;
  while (n > 0) {
    ssize_t w = ::writev(fd, v, n);
    if (w < 0) {
      // A signal arrived before anything was written, so the same call is repeated.
      if (errno == EINTR) continue;
      throwErrno("cannot write report");
    }
    auto left = size_t(w);
    // Steps over finished buffers. An empty one counts as finished too, since 0 >= 0.
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
}

std::string osVersion() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release;
}

}  // namespace

JournalStorage::JournalStorage(fs::path directory) : directory_(std::move(directory)) {
  settings::makeDirectories(directory_, 0700);
  sqlite3* db = nullptr;
  auto path = directory_ / "history.sqlite3";
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK || !db) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed.
    if (db) sqlite3_close(db);
    throw JournalFailure::storage();
  }
  db_ = db;
  // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  if (sqlite3_exec(db_, schemaEvent, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, schemaDirect, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The destructor does not run when the constructor throws, so the handle is closed here.
    sqlite3_close(db_);
    throw JournalFailure::storage();
  }
}

JournalStorage::~JournalStorage() { sqlite3_close(db_); }

sqlite3_stmt* JournalStorage::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // SQL with no statement in it compiles without error to a null statement, which counts as a
  // failure here. Finalising null does nothing.
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
    sqlite3_finalize(stmt);
    throw JournalFailure::storage();
  }
  return stmt;
}

void JournalStorage::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw JournalFailure::storage();
}

void JournalStorage::commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw JournalFailure::storage();
}

void JournalStorage::bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer need not
  // outlive it.
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    throw JournalFailure::storage();
}

void JournalStorage::stepDone(sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) throw JournalFailure::storage();
}

void JournalStorage::append(std::string_view event, const Fields& fields, Time time) {
  auto line = cleanLine(event, fields, time);
  if (!line) return;
  // Comes after the allow-list check, so a refused event leaves the tables and lastPrune_ alone,
  // and before the insert.
  pruneIfDue(time);
  statement("INSERT INTO event(stamp,line) VALUES(?,?)", [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, stamp(time));
    bindText(s, 2, *line);
    stepDone(s);
  });
}

void JournalStorage::pruneIfDue(Time now) {
  // Due on the first write of this object, after a full hour, or when the clock has gone back;
  // otherwise a clock once set far ahead would hold pruning off until time caught up.
  if (!lastPrune_ || now < *lastPrune_ || now - *lastPrune_ >= pruneInterval) prune(now);
}

void JournalStorage::deleteBefore(const char* sql, int64_t cutoff) {
  statement(sql, [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, cutoff);
    stepDone(s);
  });
}

void JournalStorage::prune(Time now) {
  // stamp rounds down, so the cutoff moves in whole milliseconds. A row stamped exactly at the
  // cutoff stays, which matches the inclusive lower bound in rows.
  int64_t cutoff = stamp(now - window);
  deleteBefore("DELETE FROM event WHERE stamp < ?", cutoff);
  deleteBefore("DELETE FROM direct_event WHERE stamp < ?", cutoff);
  cleanExports(now);
  // Set last, so a prune that threw is still due at the next write.
  lastPrune_ = now;
}

void JournalStorage::rows(Time time, bool newest, const std::function<void(std::string_view)>& body) {
  statement(newest ? newestRows : windowRows, [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, stamp(time - window));
    sqlite3_bind_int64(s, 2, stamp(time));
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) throw JournalFailure::storage();
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      if (!text) throw JournalFailure::storage();
      // The text belongs to SQLite and is valid only until the next step, so body must use or copy
      // it before returning.
      body(text);
    }
  });
}

std::vector<std::string> JournalStorage::recent(Time now) {
  prune(now);
  std::vector<std::string> lines;
  rows(now, true, [&](std::string_view line) { lines.emplace_back(line); });
  // The query takes the newest 60 first so that the limit cuts off the oldest; the reversal puts
  // them in reading order.
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::string JournalStorage::header(Time now) const {
  return json({
      {"app_version", std::string(NV_APP_VERSION)},
      {"os", osVersion()},
      {"platform", std::string("Linux")},
      {"type", std::string("report")},
      {"utc", utcText(now)},
  });
}

fs::path JournalStorage::exportReport(Time now) {
  prune(now);
  std::string base = "Neravel-" + app::UUID::random().upper();
  fs::path destination = directory_ / (base + ".jsonl");
  fs::path part = directory_ / (base + ".part");

  // O_EXCL refuses a name that already exists, so nothing is overwritten. The remover below is set
  // up only after this succeeds, so a file that was there before is not deleted.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw JournalFailure::storage();
  // Whatever happens from here, no ".part" file stays behind; after the move there is none.
  struct RemovePart {
    const fs::path& p;
    ~RemovePart() { ::unlink(p.c_str()); }
  } removePart{part};
  try {
    if (::fchmod(fd, 0600) != 0) throwErrno("cannot set report mode");  // the umask may have narrowed it
    writeAll(fd, header(now), "\n");
    rows(now, false, [&](std::string_view line) { writeAll(fd, line, "\n"); });
    // On disk before it takes its name, so a crash never leaves a short report.
    if (::fsync(fd) != 0) throwErrno("cannot sync report");
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Outside the try block, so the descriptor is not closed twice when close reports an error.
  if (::close(fd) != 0) throwErrno("cannot close report");
  // Both names are in the same directory, so the rename is atomic and a reader sees a whole report
  // or none.
  fs::rename(part, destination);
  // Runs again because the new report may be one too many; with three younger than a day already
  // there, the oldest goes.
  cleanExports(now);
  return destination;
}

void JournalStorage::cleanExports(Time now) {
  struct Entry {
    fs::path path;
    bool report;
    std::optional<Time> modified;
  };
  std::vector<Entry> entries;
  for (const auto& e : fs::directory_iterator(directory_)) {
    auto ext = e.path().extension();
    if (ext != ".jsonl" && ext != ".part") continue;
    struct stat st {};
    // lstat dates a symbolic link itself and not its target.
    if (::lstat(e.path().c_str(), &st) != 0) throwErrno("cannot read report date");
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    entries.push_back({e.path(), ext == ".jsonl", Time(std::chrono::duration_cast<Time::duration>(since))});
  }
  // Newest first; an entry without a date counts as the oldest.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.modified.value_or(Time::min()) > b.modified.value_or(Time::min());
  });
  int kept = 0;
  for (const auto& e : entries) {
    // Age applies to both kinds of file, the count only to finished reports. A date ahead of now
    // gives a negative age and is not old.
    bool old = !e.modified || now - *e.modified >= reportAge;
    if (old || (e.report && kept >= keptReports)) {
      ::unlink(e.path.c_str());  // a failed removal waits for the next clean-up
    } else if (e.report) {
      ++kept;
    }
  }
}

}  // namespace nv::journal
