#include "clients/linux/App/ui/label/label_clock.hpp"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace nv::ui {

namespace {

// A single-shot timer bound to a context object: dropping the token drops the context, which
// cancels the timer, also from inside the callback itself.
class TimerSleep : public LabelClock::Sleep {
 public:
  TimerSleep(double seconds, std::function<void()> done) : context_(std::make_unique<QObject>()) {
    QTimer::singleShot(static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000)), Qt::PreciseTimer, context_.get(),
                       std::move(done));
  }

 private:
  std::unique_ptr<QObject> context_;
};

}  // namespace

SystemLabelClock::SystemLabelClock() { timer_.start(); }

double SystemLabelClock::now() const { return static_cast<double>(timer_.nsecsElapsed()) / 1e9; }

std::unique_ptr<LabelClock::Sleep> SystemLabelClock::sleep(double seconds, std::function<void()> done) {
  return std::make_unique<TimerSleep>(seconds, std::move(done));
}

SystemLabelClock& SystemLabelClock::shared() {
  static SystemLabelClock* clock = new SystemLabelClock();  // GUI thread, for the process's life
  return *clock;
}

class ManualLabelClock::Token : public LabelClock::Sleep {
 public:
  Token(ManualLabelClock& clock, std::pair<double, std::uint64_t> key) : clock_(clock), key_(key) {}
  ~Token() override { clock_.pending_.erase(key_); }

 private:
  ManualLabelClock& clock_;
  std::pair<double, std::uint64_t> key_;
};

std::unique_ptr<LabelClock::Sleep> ManualLabelClock::sleep(double seconds, std::function<void()> done) {
  const std::pair<double, std::uint64_t> key{now_ + std::max(0.0, seconds), next_++};
  pending_.emplace(key, std::move(done));
  return std::make_unique<Token>(*this, key);
}

void ManualLabelClock::advance(double seconds) {
  const double end = now_ + seconds;
  while (!pending_.empty() && pending_.begin()->first.first <= end) {
    auto it = pending_.begin();
    now_ = it->first.first;
    auto done = std::move(it->second);
    pending_.erase(it);
    done();  // may drop its own token (already erased) or start new sleeps
  }
  now_ = end;
}

}  // namespace nv::ui
