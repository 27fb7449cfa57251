// The engine's event log: what the connect, the supervisor and the path checks report, kept
// as events until the host reads them, followed by the periodic routing and traffic summaries.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/recovery.hpp"

namespace nv::host {

inline constexpr size_t kMaxLogEvents = 128;

// One engine event: keys are kept sorted, which is the order they are written in.
using EventValue = std::variant<std::string, int64_t, uint64_t, bool>;
using EngineEvent = std::map<std::string, EventValue>;
std::string encodeEvents(const std::vector<EngineEvent>& events);

class EventLog {
 public:
  // The counters the summaries report: the router's five routes, the four flow counters and
  // the packets towards the operating system that were dropped.
  struct Counters {
    std::array<uint64_t, 5> routes{};
    std::array<uint64_t, 5> traffic{};
  };
  using Sampler = std::function<Counters()>;

  // automatic: the engine was started for an automatic route, so a blocked state says whether
  // the next route may be tried.
  EventLog(bool automatic, Sampler sample);

  void push(EngineEvent e);
  void carrier(core::Transport transport, const std::string& phase, const std::string& trace,
               std::chrono::milliseconds elapsed, const Error& err);
  void state(core::SupervisorState state, const Error& err);
  void pathCheck(core::PathVerdict verdict);
  void ping(std::optional<std::chrono::nanoseconds> rtt, bool ok);

  // The pending events followed by any periodic summaries due, as a JSON array.
  std::string drain();
  // The routing and traffic summaries, always both.
  std::string finish();

 private:
  std::vector<EngineEvent> summariesLocked(bool force);

  const bool automatic_;
  const Sampler sample_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  std::mutex mu_;
  std::deque<EngineEvent> log_;
  std::optional<std::chrono::steady_clock::time_point> sampled_;
  Counters recent_;
  std::atomic<uint64_t> attempt_{0};
  // Restarted by each "dialing" state; touched only by the supervisor's task.
  std::chrono::steady_clock::time_point stateTimer_{};
};

}  // namespace nv::host
