/*
 * Races servers through the engine for one second and returns the first that answers. add() queues
 * candidates, launchPending() turns them into batches, and each batch runs a probe whose answers
 * land in ready_. Path changes, answers, finished batches, wake() and the window timer all yield
 * to updates_, and winner() looks at the whole state again on each event. The state has no lock:
 * open() and the blocking engine call run on pool threads and do not touch it. Batches hold the
 * selection weakly, so it lives in a shared_ptr.
 */
#include "clients/linux/App/selection/automatic_selection.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "clients/linux/App/account/account_issue.hpp"
#include "core/cmd/neravel/neravel.h"

namespace nv::app {

namespace {

using namespace std::chrono_literals;
using Instant = AutomaticSelection::Instant;

constexpr auto kWindow = 1s;
constexpr size_t kMaxActive = 8;  // the engine's race runs at most eight probes at a time

AccountIssue noInternet() { return AccountIssue::network(urlerror::notConnectedToInternet); }
AccountIssue connectionLost() { return AccountIssue::network(urlerror::networkConnectionLost); }

// Off the loop: the engine's race for the batch, or 0 when there is none to run.
uint64_t open(const AutomaticSelection::Network& n, const std::vector<AutomaticCandidate>& candidates, uint32_t path,
              Instant until, const std::stop_token& stop) {
  std::string text;
  try {
    Json list = Json::array();
    for (const auto& c : candidates) list.push_back(n.object(c));
    text = list.dump();  // throws on text that is not UTF-8
  } catch (...) {
    return 0;
  }
  // Measured after the JSON is built, so that work counts against the window. The cast rounds
  // down: 999.7 ms left become 999, and less than one millisecond becomes 0, which starts no race.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - n.clock->now()).count();
  if (left < 1 || stop.stop_requested()) return 0;
  return n.engine.begin(path, int32_t(std::min<int64_t>(left, INT32_MAX)), text.c_str());
}

tasks::Async<void> receiveAll(const AutomaticSelection::Network& n, uint64_t handle, Instant end,
                              const AutomaticSelection::Receive& receive) {
  while (!tasks::isCancelled()) {
    // The engine's next call blocks until there is an answer, so it runs on the pool. The id is
    // copied before the engine's buffer is freed, and a null pointer means the race is over.
    auto call = tasks::offThread(
        [&n, handle]() -> std::optional<std::string> {
          char* id = n.engine.next(handle);
          if (!id) return std::nullopt;
          std::string s(id);
          n.engine.free(id);
          return s;
        },
        *n.pool);
    std::optional<std::string> id = co_await call;
    if (!id) break;
    auto uuid = UUID::parse(*id);
    if (!uuid) break;
    if (!(n.clock->now() < end)) break;  // too late to count
    receive(*uuid);
  }
}

// Takes its arguments by value because the coroutine outlives the call that made it; open() and
// receiveAll() work on references into this frame, which awaits both.
tasks::Async<void> raceOnEngine(AutomaticSelection::Network n, std::vector<AutomaticCandidate> candidates,
                                uint32_t path, Instant end, AutomaticSelection::Receive receive) {
  // Fetched here, inside the task, since open() checks it from a pool thread.
  auto stop = tasks::cancellation();
  auto opening = tasks::offThread([&] { return open(n, candidates, path, end, stop); }, *n.pool);
  uint64_t handle = co_await opening;
  if (handle == 0) co_return;
  // Ending the race makes a blocked next call return at once.
  std::function<void()> endRace = [engine = n.engine, handle] { engine.end(handle); };
  auto loop = receiveAll(n, handle, end, receive);
  auto guarded = tasks::withCancellationHandler(std::move(loop), std::move(endRace));
  co_await guarded;
  n.engine.end(handle);  // a second end of the same handle does nothing
}

// Without this event winner() would sleep past the end of the window when no answer, path or batch
// wakes it.
tasks::Async<void> windowTimer(std::shared_ptr<tasks::Clock> clock, Instant end, tasks::EventStream updates) {
  co_await tasks::sleepUntil(clock, end);
  updates.yield();
}

}  // namespace

SelectionEngine SelectionEngine::live() {
  return SelectionEngine{NVBeginSelection, NVNextSelection, NVEndSelection, NVFree};
}

AutomaticSelection::Probe AutomaticSelection::probeNetwork(Network n) {
  if (!n.clock) n.clock = Clock::system();
  if (!n.object) n.object = [](const AutomaticCandidate& c) { return c.probeObject(); };
  if (!n.pool) n.pool = &tasks::BlockingPool::engine();
  return [n](std::vector<AutomaticCandidate> candidates, uint32_t path, Instant end, Receive receive) {
    return raceOnEngine(n, std::move(candidates), path, end, std::move(receive));
  };
}

std::shared_ptr<AutomaticSelection> AutomaticSelection::make(std::optional<uint32_t> path, Probe probe) {
  Options o;
  o.path = path;
  o.probe = std::move(probe);
  return make(std::move(o));
}

std::shared_ptr<AutomaticSelection> AutomaticSelection::make(Options o) {
  // Taken out before the constructor consumes the options.
  auto factory = std::move(o.observer);
  std::shared_ptr<AutomaticSelection> s(new AutomaticSelection(std::move(o)));
  if (!s->path_) {
    s->observer_ = factory ? factory() : std::make_unique<path::PhysicalPathObserver>();
    // Done here and not in the constructor, because the callback needs the finished shared_ptr.
    // With a fixed path no observer is made and the path never changes.
    s->observer_->start(tasks::weakly(s, [](AutomaticSelection& self, uint32_t index, std::optional<std::string>,
                                            path::PhysicalPathAction action) { self.pathChanged(index, action); }));
  }
  return s;
}

AutomaticSelection::AutomaticSelection(Options o)
    : probe_(std::move(o.probe)), clock_(o.clock ? std::move(o.clock) : Clock::system()), path_(o.path) {
  if (!probe_) {
    Network n;
    // The default probe shares this clock, so the race and the window are measured alike.
    n.clock = clock_;
    probe_ = probeNetwork(std::move(n));
  }
}

AutomaticSelection::~AutomaticSelection() {
  if (observer_) observer_->cancel();
}

void AutomaticSelection::pathChanged(uint32_t index, path::PhysicalPathAction action) {
  if (action != path::PhysicalPathAction::switchPath) return;
  // A race that started on one interface never goes on over another.
  if (path_) cancel();
  // Stored even after a cancel, because the new index decides the error: a switch from 3 to 0 ends
  // in no internet, from 3 to 5 in connection lost. The first index only fills path_ and wakes
  // winner().
  path_ = index;
  updates_.yield();
}

tasks::Async<AutomaticCandidate> AutomaticSelection::winner(std::vector<AutomaticCandidate> candidates,
                                                            std::function<bool()> moreProfiles) {
  // Keeps the selection alive while this coroutine is suspended, even if the caller drops its
  // pointer.
  auto self = shared_from_this();
  const Instant end = clock_->now() + kWindow;
  // launchPending() and collecting() do nothing useful until this is set.
  deadline_ = end;
  struct StopOnExit {
    tasks::Task<void> timer;
    // Stops the timer on every way out, exceptions included.
    ~StopOnExit() { timer.cancel(); }
  } timer{tasks::spawn(windowTimer(clock_, end, updates_))};
  // Gives the loop a first pass at once, for a path that is already known.
  updates_.yield();
  while (co_await updates_.next()) {
    if (tasks::isCancelled()) throw Cancelled();
    if (!(clock_->now() < end)) break;
    // No path yet, so wait for pathChanged() or the end of the window.
    if (!path_) continue;
    if (tasks::isCancelled()) throw Cancelled();
    if (*path_ == 0) throw noInternet();
    if (invalidated_) throw connectionLost();
    if (attempted_.empty()) add(candidates);
    if (!ready_.empty()) {
      AutomaticCandidate first = std::move(ready_.front());
      ready_.pop_front();
      co_return first;
    }
    // Goes on waiting while more profiles may come or a batch is running; otherwise it gives up
    // before the window ends.
    if ((moreProfiles && moreProfiles()) || active_ > 0) continue;
    break;
  }
  if (tasks::isCancelled()) throw Cancelled();
  // A path that never became known within the window also counts as no internet.
  if (!path_ || *path_ == 0) throw noInternet();
  if (invalidated_) throw connectionLost();
  throw AccountIssue(AccountIssue::Case::noAutomaticServer);
}

// The insert fails for an id seen before, so a server is queued at most once however often it is
// offered.
void AutomaticSelection::add(const std::vector<AutomaticCandidate>& candidates) {
  for (const auto& c : candidates)
    if (attempted_.insert(c.node.id).second) pending_.push_back(c);
  launchPending();
}

void AutomaticSelection::wake() { updates_.yield(); }

void AutomaticSelection::cancel() {
  // Set first, so that answers and batch ends still on their way change nothing in the queues.
  // active_ is left alone, since each batch takes off its own share when it ends.
  invalidated_ = true;
  if (observer_) observer_->cancel();
  for (auto& w : workers_) w.cancel();
  workers_.clear();
  pending_.clear();
  ready_.clear();
  updates_.finish();
}

uint32_t AutomaticSelection::checkPath() const {
  tasks::checkCancellation();
  if (!path_ || *path_ == 0) throw noInternet();
  if (invalidated_) throw connectionLost();
  return *path_;
}

// True while a running batch may still add to the reserves.
bool AutomaticSelection::collecting() const {
  return !invalidated_ && active_ > 0 && deadline_ && clock_->now() < *deadline_;
}

// Hands out the answers left after the winner, in order of arrival. The deadline does not matter
// here, so reserves stay usable after the window.
std::optional<AutomaticCandidate> AutomaticSelection::nextReserve() {
  if (invalidated_ || ready_.empty()) return std::nullopt;
  AutomaticCandidate next = std::move(ready_.front());
  ready_.pop_front();
  return next;
}

void AutomaticSelection::launchPending() {
  if (!deadline_ || !path_ || invalidated_ || !(clock_->now() < *deadline_) || active_ >= kMaxActive ||
      pending_.empty())
    return;
  // With nothing running the whole backlog goes at once: the engine paces its own probes.
  size_t size = active_ == 0 ? pending_.size() : std::min(kMaxActive - active_, pending_.size());
  std::vector<AutomaticCandidate> taken(std::make_move_iterator(pending_.begin()),
                                        std::make_move_iterator(pending_.begin() + long(size)));
  pending_.erase(pending_.begin(), pending_.begin() + long(size));
  // Counted before the worker starts, because batch() subtracts the same size at its end.
  active_ += size;
  workers_.push_back(tasks::spawn(batch(weak_from_this(), std::move(taken), size, *path_, *deadline_, probe_, clock_)));
}

tasks::Async<void> AutomaticSelection::batch(std::weak_ptr<AutomaticSelection> weak,
                                             std::vector<AutomaticCandidate> batch, size_t size, uint32_t path,
                                             Instant deadline, Probe probe, std::shared_ptr<Clock> clock) {
  if (!tasks::isCancelled()) {
    // Looks the id up in its own copy of the batch and ignores ids it did not send. Answers after
    // the deadline, a cancel or the end of the selection are dropped.
    Receive receive = [weak, batch, deadline, clock](const UUID& id) {
      if (tasks::isCancelled() || !(clock->now() < deadline)) return;
      auto self = weak.lock();
      if (!self || self->invalidated_) return;
      auto it = std::find_if(batch.begin(), batch.end(), [&](const AutomaticCandidate& c) { return c.node.id == id; });
      if (it == batch.end()) return;
      self->ready_.push_back(*it);
      self->updates_.yield();
    };
    try {
      auto race = probe(batch, path, deadline, receive);
      co_await race;
    } catch (...) {
      // A probe reports what passed through receive and nothing else.
    }
  }
  if (auto self = weak.lock()) {
    self->active_ -= size;
    // Runs before the yield, so winner() sees active_ above 0 when a further batch has started and
    // does not give up too early.
    self->launchPending();
    self->updates_.yield();
  }
}

}  // namespace nv::app
