// The monotonic clock the label's animation sleeps on: real time on the Qt event loop, or a
// clock that tests move by hand.
#pragma once

#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace nv::ui {

class LabelClock {
 public:
  // Dropping the token cancels the sleep; its callback then never runs.
  class Sleep {
   public:
    virtual ~Sleep() = default;
  };

  virtual ~LabelClock() = default;
  // Seconds on a monotonic clock.
  virtual double now() const = 0;
  // Calls done on the GUI thread once the seconds have passed, without tolerance.
  virtual std::unique_ptr<Sleep> sleep(double seconds, std::function<void()> done) = 0;
};

// Monotonic time and precise single-shot timers on the Qt event loop.
class SystemLabelClock : public LabelClock {
 public:
  SystemLabelClock();
  double now() const override;
  std::unique_ptr<Sleep> sleep(double seconds, std::function<void()> done) override;

  static SystemLabelClock& shared();

 private:
  QElapsedTimer timer_;
};

// Time stands still until advance(); sleeps that come due run in order of their end.
class ManualLabelClock : public LabelClock {
 public:
  double now() const override { return now_; }
  std::unique_ptr<Sleep> sleep(double seconds, std::function<void()> done) override;
  void advance(double seconds);
  std::size_t pendingSleeps() const { return pending_.size(); }

 private:
  class Token;
  double now_ = 1000;  // not 0, so that no start time is mistaken for "never"
  std::uint64_t next_ = 0;
  std::map<std::pair<double, std::uint64_t>, std::function<void()>> pending_;
};

}  // namespace nv::ui
