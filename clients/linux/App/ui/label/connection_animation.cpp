/*
 * Turns changes of phase, foreground and reduce motion into at most one running effect with a
 * start time. show() stores a new input, drops the pending sleep and calls run(), which picks a
 * scan, a confirmation or rest; wait() ends the timed ones. moment() only reads that state against
 * the clock, so it can be asked for every frame.
 */
#include "clients/linux/App/ui/label/connection_animation.hpp"

#include "clients/linux/App/ui/label/connection_frame.hpp"

#include <cmath>

namespace nv::ui {

void ConnectionLabelAnimation::show(const AnimationInput& input) {
  if (input_ && *input_ == input) return;
  input_ = input;
  sleep_.reset();  // cancels the run before; a cancelled sleep leaves the state alone
  run();
}

void ConnectionLabelAnimation::hide() {
  sleep_.reset();
  input_.reset();
  previousPhase_.reset();
  confirmationTitle_.reset();
  effect_.reset();
}

void ConnectionLabelAnimation::run() {
  const AnimationInput in = *input_;
  const std::optional<VPNPhase> old = previousPhase_;
  previousPhase_ = in.phase;
  // The title outlives a run in the background, so a success reached there can still play on
  // return; leaving connected drops it.
  if (in.phase != VPNPhase::connected) {
    confirmationTitle_.reset();
  } else if (old && *old != VPNPhase::connected) {
    confirmationTitle_ = *old == VPNPhase::reconnecting ? QStringLiteral("Восстановление") : QStringLiteral("Подключение");
  }
  if (!in.isForeground) {
    effect_.reset();
    return;
  }
  if (in.phase == VPNPhase::connecting || in.phase == VPNPhase::reconnecting) {
    effect_ = Effect{in.phase, clock_.now(), std::nullopt};
    if (in.reduceMotion) wait(scanGlowDuration);
    return;
  }
  if (confirmationTitle_) {
    effect_ = Effect{in.phase, clock_.now(), confirmationTitle_};
    wait(successDuration);
    return;
  }
  effect_.reset();
}

void ConnectionLabelAnimation::wait(double seconds) {
  sleep_ = clock_.sleep(seconds, [this] {
    // Everything is cleared before changed() is called, so a listener that asks moment() already
    // gets rest.
    sleep_.reset();
    effect_.reset();
    confirmationTitle_.reset();
    if (changed) changed();
  });
}

LabelMoment ConnectionLabelAnimation::moment() const {
  if (!input_ || !input_->isForeground || !effect_ || effect_->phase != input_->phase) return {};
  double elapsed = clock_.now() - effect_->start;
  // Written as a negation so that NaN becomes 0 as well.
  if (!(elapsed >= 0)) elapsed = 0;
  // The small addend keeps a tick from slipping back: 0.15 / 0.05 comes out just under 3 in
  // doubles and would floor to 2.
  if (input_->reduceMotion) {
    // A periodic schedule from the effect's start: every tick shows its own time.
    return {std::floor(elapsed / reducedMotionInterval + 1e-9) * reducedMotionInterval, std::nullopt, reducedMotionInterval};
  }
  return {elapsed, effect_->outgoingTitle, fullMotionInterval};
}

}  // namespace nv::ui
