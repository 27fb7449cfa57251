// A serial queue on one dedicated thread: tasks run one at a time in submission order, beside
// repeating timers that fire on the same thread.
#pragma once

#include <cassert>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/base/clock.hpp"

namespace nv::journal {

class SerialQueue {
 public:
  // Timer durations pass through clock, so tests can shorten an hour.
  explicit SerialQueue(std::string name, std::shared_ptr<Clock> clock = systemClock());
  // Stops the thread; tasks not yet started are dropped.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);

  // Runs f on the queue and waits for it: its result, or its exception rethrown. Never call it
  // from a task of the same queue.
  template <class F>
  auto sync(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    assert(!running() && "waiting on the queue from its own task never returns");
    std::promise<R> done;
    auto result = done.get_future();
    async([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          done.set_value();
        } else {
          done.set_value(f());
        }
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  // Calls fn on the queue after `first`, then every `interval`; runs until the queue ends.
  void every(Clock::Duration first, Clock::Duration interval, std::function<void()> fn);

  // True on the queue's own thread.
  bool running() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    Clock::Duration interval;
    std::function<void()> fn;
  };
  void run();

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Timer> timers_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nv::journal
