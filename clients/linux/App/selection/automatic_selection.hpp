// One automatic race for one connection attempt. The selection learns the physical interface
// from its own path observer, hands the candidates to the engine's race in batches within a
// one-second window, and keeps the servers that passed in the order they passed: the first is
// the winner, the others are reserves. Everything here belongs to the loop thread; only the
// blocking engine calls run on the engine pool.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "clients/linux/App/selection/automatic_candidate.hpp"
#include "clients/linux/App/tasks/tasks.hpp"
#include "clients/linux/Shared/path/observer/physical_path_observer.hpp"

namespace nv::app {

// The engine's race functions, replaceable so that tests can watch what crosses.
struct SelectionEngine {
  std::function<uint64_t(uint32_t index, int32_t timeoutMs, const char* candidates)> begin;
  std::function<char*(uint64_t handle)> next;
  std::function<void(uint64_t handle)> end;
  std::function<void(void* text)> free;

  static SelectionEngine live();  // NVBeginSelection, NVNextSelection, NVEndSelection, NVFree
};

class AutomaticSelection : public std::enable_shared_from_this<AutomaticSelection> {
 public:
  using Clock = tasks::Clock;
  using Instant = tasks::Clock::Instant;
  // Called by the probe, on the batch's task, for every candidate that passed.
  using Receive = std::function<void(const UUID& id)>;
  // Races candidates over interface `path` until `end`, calling receive for each that passed in
  // the order they passed; returns when its race is over.
  using Probe = std::function<tasks::Async<void>(std::vector<AutomaticCandidate> candidates, uint32_t path,
                                                 Instant end, Receive receive)>;
  using ObserverFactory = std::function<std::unique_ptr<path::PathObserver>()>;

  struct Options {
    // Given: stored, and no observer runs. Otherwise the observer starts at once.
    std::optional<uint32_t> path;
    Probe probe;                     // default: the engine's race over the given interface
    ObserverFactory observer;        // default: rtnetlink
    std::shared_ptr<Clock> clock;    // default: Clock::system()
  };
  static std::shared_ptr<AutomaticSelection> make(std::optional<uint32_t> path = std::nullopt, Probe probe = nullptr);
  static std::shared_ptr<AutomaticSelection> make(Options options);
  ~AutomaticSelection();

  // Opens a one-second window, puts `candidates` into the race on the first call and returns
  // the first server that passes within it. Throws AccountIssue::network (notConnectedToInternet
  // without a usable interface, networkConnectionLost once invalidated), noAutomaticServer when
  // nothing passed and nothing more can come, Cancelled when the awaiting task is cancelled.
  // `moreProfiles` is asked whenever nothing is ready: true while more candidates may arrive
  // through add(). One call waits at a time.
  tasks::Async<AutomaticCandidate> winner(std::vector<AutomaticCandidate> candidates,
                                          std::function<bool()> moreProfiles);
  // Takes the servers not raced yet by this selection (the first of duplicates) and launches
  // what the window allows.
  void add(const std::vector<AutomaticCandidate>& candidates);
  // Makes a waiting winner() look at the state again.
  void wake();
  // For good: the observer and every batch are cancelled, nothing pending or ready stays.
  void cancel();
  // The interface index for the start options; the same errors as winner() for the path.
  uint32_t checkPath() const;
  // While batches of the current window may still add reserves.
  bool collecting() const;
  std::optional<AutomaticCandidate> nextReserve();
  const std::deque<AutomaticCandidate>& ready() const { return ready_; }

  std::optional<uint32_t> path() const { return path_; }
  size_t active() const { return active_; }
  size_t pending() const { return pending_.size(); }
  size_t workers() const { return workers_.size(); }
  const std::set<UUID>& attempted() const { return attempted_; }
  bool invalidated() const { return invalidated_; }
  std::optional<Instant> deadline() const { return deadline_; }

  // The default probe: one engine race per batch, each blocking next call on the pool, the
  // race ended from the cancellation handler and once more after the loop.
  struct Network {
    SelectionEngine engine = SelectionEngine::live();
    std::shared_ptr<Clock> clock;  // default: Clock::system()
    // The candidate object; a failure drops the whole batch.
    std::function<Json(const AutomaticCandidate&)> object;
    tasks::BlockingPool* pool = nullptr;  // default: the engine pool
  };
  static Probe probeNetwork(Network network);

 private:
  explicit AutomaticSelection(Options o);
  void pathChanged(uint32_t index, path::PhysicalPathAction action);
  void launchPending();
  static tasks::Async<void> batch(std::weak_ptr<AutomaticSelection> weak, std::vector<AutomaticCandidate> batch,
                                  size_t size, uint32_t path, Instant deadline, Probe probe,
                                  std::shared_ptr<Clock> clock);

  Probe probe_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<path::PathObserver> observer_;
  tasks::EventStream updates_;
  std::optional<uint32_t> path_;
  std::vector<tasks::Task<void>> workers_;
  std::deque<AutomaticCandidate> pending_;
  size_t active_ = 0;
  std::optional<Instant> deadline_;
  std::deque<AutomaticCandidate> ready_;
  bool invalidated_ = false;
  std::set<UUID> attempted_;
};

}  // namespace nv::app
