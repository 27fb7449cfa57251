// The journal's store in one process: the SQLite database "history.sqlite3" in the journal
// directory, with the process's own lines (table event) and the lines that travel between the
// tunnel host and the application (table direct_event). Used only on the journal queue.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/journal/journal_failure.hpp"
#include "clients/linux/Shared/journal/sanitiser.hpp"

namespace nv::journal {

class JournalStorage {
 public:
  // How long lines live.
  static constexpr std::chrono::seconds window{2'592'000};
  // How often the write path prunes.
  static constexpr std::chrono::seconds pruneInterval{3600};
  // Reports younger than this stay, at most `keptReports` of them.
  static constexpr std::chrono::seconds reportAge{86'400};
  static constexpr int keptReports = 3;
  static constexpr int recentLimit = 60;

  // Creates the directory (0700) and the database with its tables when missing. Throws
  // std::filesystem::filesystem_error for the directory and JournalFailure for the database.
  explicit JournalStorage(std::filesystem::path directory);
  ~JournalStorage();
  JournalStorage(const JournalStorage&) = delete;
  JournalStorage& operator=(const JournalStorage&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // Sanitises the line and inserts it into event, pruning first when due. An event that is not
  // allow-listed writes and prunes nothing.
  void append(std::string_view event, const Fields& fields, Time time);
  // Deletes rows of both tables older than the window and cleans the report files.
  void prune(Time now);
  void pruneIfDue(Time now);

  // The newest lines of the window (at most 60), oldest first. Prunes first.
  std::vector<std::string> recent(Time now);
  // Writes every line of the window, after a header record, into a new report file of mode
  // 0600 and returns its path. Prunes first.
  std::filesystem::path exportReport(Time now);

  // Tunnel host: sanitises a "vpn_" event and files it under owner in direct_event. An empty
  // owner, another prefix or an event off the allow-list stores nothing and is no failure.
  void enqueue(std::string_view owner, std::string_view event, const Fields& fields, Time time);
  // Tunnel host, in one transaction: deletes the acknowledged rows of owner, then returns its
  // next page (at most 16 lines of the window, oldest first). Throws JournalFailure.
  std::vector<DirectJournal::Line> deliver(std::string_view owner, const std::vector<app::UUID>& acknowledged,
                                           Time now);
  // Application: stores a pulled page under the empty owner after sanitising each line again;
  // all of the page or nothing. Throws JournalFailure or, for a line that is not JSON,
  // app::DecodeError.
  void receive(const std::vector<DirectJournal::Line>& page, Time now);

  std::optional<std::string> cleanLine(std::string_view event, const Fields& fields, Time time) const {
    return journal::cleanLine(event, fields, time);
  }

  // Prepares sql, runs body with the statement and finalises it whatever body does. A failed
  // prepare throws JournalFailure. Values enter only as bound parameters.
  template <class Body>
  auto statement(const char* sql, Body&& body) -> std::invoke_result_t<Body&, sqlite3_stmt*> {
    sqlite3_stmt* stmt = prepare(sql);
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{stmt};
    return body(stmt);
  }

  // Runs body inside BEGIN IMMEDIATE ... COMMIT; a throwing body, or a failed COMMIT, rolls back.
  template <class Body>
  auto immediate(Body&& body) -> std::invoke_result_t<Body&> {
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        body();
        commit();
      } else {
        auto r = body();
        commit();
        return r;
      }
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // Binds text, or throws JournalFailure.
  static void bindText(sqlite3_stmt* stmt, int index, std::string_view text);
  // Steps once and expects the statement to be done, or throws JournalFailure.
  static void stepDone(sqlite3_stmt* stmt);

 private:
  sqlite3_stmt* prepare(const char* sql);
  void exec(const char* sql);
  void commit();
  // Calls body with each line of the window: the newest 60 newest first, or all oldest first.
  void rows(Time time, bool newest, const std::function<void(std::string_view)>& body);
  void deleteBefore(const char* sql, int64_t cutoff);
  // Inserts the row unless its id is there already.
  void saveDirect(const DirectJournal::Line& line, std::string_view owner);
  void cleanExports(Time now);
  std::string header(Time now) const;

  sqlite3* db_ = nullptr;
  std::filesystem::path directory_;
  std::optional<Time> lastPrune_;
};

}  // namespace nv::journal
