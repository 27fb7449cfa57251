/*
 * Runs a process's journal work on one serial queue over one store. Recording takes the time on
 * the caller's thread and queues the write; reading, exporting and receiving wait for their turn.
 * The first task that needs the store opens it, in a directory that depends on whether the process
 * is the tunnel host. The same choice decides which calls do work: record() stands down in the
 * tunnel host, while recordSystem() and deliver() yield no data elsewhere.
 */
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"

#include <cassert>
#include <mutex>

#include "clients/linux/Platform/settings/directories.hpp"
#include "clients/linux/Platform/settings/settings.hpp"

namespace nv::journal {
namespace {

struct Clocks {
  std::shared_ptr<Clock> timers = systemClock();
  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };
};

// Kept apart from State because State passes timers to its queue while being built, so useClocks()
// has to run before the first state() call.
Clocks& clocks() {
  static Clocks* c = new Clocks();
  return *c;
}

// Process-wide state; never destroyed, so a record racing the process's exit finds it intact.
struct State {
  SerialQueue queue{"journal", clocks().timers};
  std::unique_ptr<JournalStorage> current;  // touched only on queue
};

State& state() {
  static State* s = new State();
  return *s;
}

// The application needs a configured, non-empty group with a container; lacking one of these is a
// storage failure, not a fallback to another directory.
std::filesystem::path baseDirectory() {
  if (DiagnosticJournal::systemProvider()) return settings::applicationSupportDirectory();
  auto group = settings::get("NeravelAppGroup");
  if (!group || group->empty()) throw JournalFailure::storage();
  auto container = settings::appGroupContainer(*group);
  if (!container) throw JournalFailure::storage();
  return *container;
}

std::optional<bool>& providerOverride() {
  static std::optional<bool> o;
  return o;
}

}  // namespace

bool DiagnosticJournal::systemProvider() {
  // The override is read only while this static is initialised, so setting it after the first call
  // changes nothing. If the link cannot be read, the process counts as the application.
  static const bool provider = [] {
    if (providerOverride()) return *providerOverride();
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && exe.filename() == "neravel-tunnel";
  }();
  return provider;
}

SerialQueue& DiagnosticJournal::queue() { return state().queue; }

JournalStorage& DiagnosticJournal::storage() {
  auto& s = state();
  assert(s.queue.running());
  if (s.current) return *s.current;
  // When opening throws, current stays null and the next call tries again; the timer below is
  // added only after a successful opening.
  s.current = std::make_unique<JournalStorage>(baseDirectory() / "Diagnostics");
  constexpr auto hour = std::chrono::hours(1);
  // The raw pointer stays valid because current is never replaced and State is never destroyed. A
  // failed prune is dropped here and the timer's next run tries again.
  s.queue.every(hour, hour, [store = s.current.get()] {
    try {
      store->prune(clocks().now());
    } catch (...) {
    }
  });
  return *s.current;
}

void DiagnosticJournal::record(std::string event, Fields fields) {
  // Read before queueing, or a backlog would shift the stamp to the time of writing.
  Time time = clocks().now();
  if (systemProvider()) return;
  queue().async([event = std::move(event), fields = std::move(fields), time] {
    try {
      storage().append(event, fields, time);
    } catch (...) {
      // A lost line is never reported.
    }
  });
}

std::vector<std::string> DiagnosticJournal::recent() {
  // The clock is read when the task runs, so lines queued earlier are not later than the window's
  // end unless the wall clock was set back.
  return queue().sync([] { return storage().recent(clocks().now()); });
}

std::filesystem::path DiagnosticJournal::exportReport() {
  return queue().sync([] { return storage().exportReport(clocks().now()); });
}

void DiagnosticJournal::flush() {
  queue().sync([] {});
}

void DiagnosticJournal::recordSystem(std::optional<std::string> owner, std::string event, Fields fields) {
  Time time = clocks().now();
  if (!systemProvider() || !owner) return;
  queue().async([owner = std::move(*owner), event = std::move(event), fields = std::move(fields), time] {
    try {
      storage().enqueue(owner, event, fields, time);
    } catch (...) {
      // A lost line is never reported.
    }
  });
}

void DiagnosticJournal::deliver(DirectJournal::Request request, Reply reply) {
  queue().async([request = std::move(request), reply = std::move(reply)] {
    std::optional<Bytes> answer;
    try {
      auto owner = DirectJournal::scope(request.token);
      if (systemProvider() && owner) {
        // A page without lines still gives the two bytes "[]", which the receiver can tell from
        // the empty optional of a refusal.
        auto json = DirectJournal::encode(storage().deliver(*owner, request.received, clocks().now()));
        answer = Bytes(json.begin(), json.end());
      }
    } catch (...) {
      answer.reset();
    }
    // One call after the try block serves the page, the refusal and the exception alike, so none
    // of them can reply twice.
    reply(std::move(answer));
  });
}

void DiagnosticJournal::receive(const std::vector<DirectJournal::Line>& page) {
  // Capturing page by reference works because sync() returns only after the task has finished with
  // it.
  queue().sync([&] { storage().receive(page, clocks().now()); });
}

void testhooks::useSystemProvider(bool provider) { providerOverride() = provider; }

void testhooks::useClocks(std::shared_ptr<Clock> timers, std::function<Time()> now) {
  clocks().timers = std::move(timers);
  clocks().now = std::move(now);
}

}  // namespace nv::journal
