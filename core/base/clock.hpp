// The engine's clock: timers are armed through it, so tests can run the real durations
// (seconds of backoff, ticks and probe waits) many times faster and see what was asked for.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace nv {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The clock's own time.
  virtual TimePoint now() const = 0;
  // How long a timer of d on this clock lasts in real time.
  virtual Duration real(Duration d) = 0;
};

// Real time.
std::shared_ptr<Clock> systemClock();

// Time that runs `factor` times faster than real time; remembers every duration asked for.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
  TimePoint now() const override {
    return start_ + (std::chrono::steady_clock::now() - start_) * factor_;
  }
  Duration real(Duration d) override {
    std::lock_guard lk(mu_);
    requested_.push_back(d);
    return d / factor_;
  }
  std::vector<Duration> requested() const {
    std::lock_guard lk(mu_);
    return requested_;
  }

 private:
  const int factor_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<Duration> requested_;
};

}  // namespace nv
