// The connection label's animation state: the previous phase, the confirmation title and the
// running effect. Its effect task runs when the label comes on screen and again whenever
// (phase, foreground, reduce motion) changes, cancelling the run before; it sleeps on the
// label's clock.
#pragma once

#include "clients/linux/App/ui/label/label_clock.hpp"
#include "clients/linux/App/ui/label/vpn_phase.hpp"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace nv::ui {

struct AnimationInput {
  VPNPhase phase = VPNPhase::disconnected;
  bool isForeground = false;
  bool reduceMotion = false;
  bool operator==(const AnimationInput&) const = default;
};

struct Effect {
  VPNPhase phase;
  double start;  // on the label's monotonic clock
  std::optional<QString> outgoingTitle;
};

// What to draw now: the effect's elapsed seconds and outgoing title, none at rest, and how
// often to redraw (0 for never).
struct LabelMoment {
  std::optional<double> elapsed;
  std::optional<QString> outgoingTitle;
  double redrawInterval = 0;
};

inline constexpr double fullMotionInterval = 1.0 / 30;
inline constexpr double reducedMotionInterval = 0.05;

class ConnectionLabelAnimation {
 public:
  explicit ConnectionLabelAnimation(LabelClock& clock) : clock_(clock) {}

  // The label is on screen with this input: runs the effect task on coming on screen and on
  // every change of the input.
  void show(const AnimationInput& input);
  // The label left the screen: the task is cancelled and the view state is gone.
  void hide();

  LabelMoment moment() const;
  bool onScreen() const { return input_.has_value(); }

  const std::optional<VPNPhase>& previousPhase() const { return previousPhase_; }
  const std::optional<QString>& confirmationTitle() const { return confirmationTitle_; }
  const std::optional<Effect>& effect() const { return effect_; }
  bool sleeping() const { return sleep_ != nullptr; }

  // Called after the task changed the state on its own (an effect ended).
  std::function<void()> changed;

 private:
  void run();
  void wait(double seconds);

  LabelClock& clock_;
  std::optional<AnimationInput> input_;
  std::optional<VPNPhase> previousPhase_;
  std::optional<QString> confirmationTitle_;
  std::optional<Effect> effect_;
  std::unique_ptr<LabelClock::Sleep> sleep_;
};

}  // namespace nv::ui
