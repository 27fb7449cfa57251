// The one entry point for diagnostic events of a process: record() enqueues and returns at once;
// recent(), exportReport() and flush() wait for the journal queue. The store opens on the queue
// at first need and then lives, with its hourly prune, as long as the process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/journal/sanitiser.hpp"
#include "clients/linux/Shared/journal/serial_queue.hpp"
#include "clients/linux/Shared/journal/storage.hpp"

namespace nv::journal {

class DiagnosticJournal {
 public:
  DiagnosticJournal() = delete;

  // Takes the time of the call and queues the line; never fails. Nothing is recorded in the
  // tunnel host, which records through its own journal.
  static void record(std::string event, Fields fields = {});
  // Up to 60 lines of the last 30 days, oldest first. Throws JournalFailure or a file-system error.
  static std::vector<std::string> recent();
  // Writes a new report file and returns its path. Throws JournalFailure or a file-system error.
  static std::filesystem::path exportReport();
  // Returns once every task queued before it has finished.
  static void flush();

  // Tunnel host: takes the time of the call and queues a "vpn_" line filed under owner (an owner
  // scope); never fails. Does nothing in the application or without an owner.
  static void recordSystem(std::optional<std::string> owner, std::string event, Fields fields = {});
  // Tunnel host: answers a checked request on the journal queue with the next page's JSON, or
  // with no data on any failure (and always in the application). Returns at once.
  static void deliver(DirectJournal::Request request, Reply reply);
  // Application: stores a pulled page, waiting for the journal queue. Throws JournalFailure,
  // app::DecodeError or a file-system error.
  static void receive(const std::vector<DirectJournal::Line>& page);

  // True in the tunnel host ("neravel-tunnel"), decided once per process.
  static bool systemProvider();

  // For the journal's own operations: the process's queue, and the open store, which may be
  // asked for only on that queue (throws like recent()).
  static SerialQueue& queue();
  static JournalStorage& storage();
};

namespace testhooks {
// Replaces the clock of the hourly timer and the wall clock; only before the journal's first use.
void useClocks(std::shared_ptr<Clock> timers, std::function<Time()> now);
// Makes systemProvider() give `provider`; only before its first use.
void useSystemProvider(bool provider);
}  // namespace testhooks

}  // namespace nv::journal
