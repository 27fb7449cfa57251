/*
 * Runs tasks and repeating timers on one thread. async and every add entries under mu_ and wake
 * the thread; run picks one, releases mu_ while it executes, then looks again. A due timer goes
 * before waiting tasks, and stop_ is read between callbacks, so the destructor waits for the
 * running one.
 */
#include "clients/linux/Shared/journal/serial_queue.hpp"

#include <pthread.h>

#include <algorithm>

namespace nv::journal {
namespace {

// A task's escaping exception must not end the queue's thread.
void runGuarded(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string name, std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  thread_ = std::thread([this] { run(); });
  name.resize(std::min<size_t>(name.size(), 15));  // the kernel's limit
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The queue must not be destroyed from its own task, as a thread cannot join itself.
  thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SerialQueue::every(Clock::Duration first, Clock::Duration interval, std::function<void()> fn) {
  auto due = std::chrono::steady_clock::now() + clock_->real(first);
  {
    std::lock_guard lk(mu_);
    timers_.push_back({due, interval, std::move(fn)});
  }
  cv_.notify_one();
}

void SerialQueue::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (next != timers_.end() && next->due <= now) {
      // The timer stays in place while it runs: only this thread changes entries, others append.
      size_t index = size_t(next - timers_.begin());
      // Copied, because every may grow timers_ while the lock is off and move the entry; index
      // stays valid.
      auto fn = next->fn;
      lk.unlock();
      runGuarded(fn);
      lk.lock();
      auto& t = timers_[index];
      // Counted from the planned time, so lateness does not add up: due at 10 s, run at 11 s,
      // interval 5 s, next at 15 s.
      t.due += clock_->real(t.interval);
      continue;
    }
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      runGuarded(task);
      lk.lock();
      continue;
    }
    if (next != timers_.end()) cv_.wait_until(lk, next->due);
    else cv_.wait(lk);
  }
}

}  // namespace nv::journal
