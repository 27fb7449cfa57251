/*
 * Runs the label's animation state on a manual clock, so time passes only through advance() and no
 * test waits. Rig holds the phase, the foreground and reduce motion flags and hands all three to
 * show() whenever one is set; the tests then read the effect, the moment and the pending sleeps.
 * The length of a success is pinned from both sides: still running after 1.1 s, over after 1.15 s.
 */
#include "clients/linux/App/ui/label/connection_animation.hpp"

#include <gtest/gtest.h>

namespace nv::ui {
namespace {

struct Rig {
  // Declared before the label, which keeps a reference to it and so has to be destroyed first.
  ManualLabelClock clock;
  ConnectionLabelAnimation label{clock};
  bool foreground = true;
  bool reduceMotion = false;
  VPNPhase phase = VPNPhase::disconnected;

  void set(VPNPhase p) {
    phase = p;
    label.show({phase, foreground, reduceMotion});
  }
  void setForeground(bool on) {
    foreground = on;
    label.show({phase, foreground, reduceMotion});
  }
  void setReduceMotion(bool on) {
    reduceMotion = on;
    label.show({phase, foreground, reduceMotion});
  }
  std::optional<QString> outgoing() const { return label.moment().outgoingTitle; }
};

TEST(Animation, ComingOnScreenWhileConnectingScansAtOnce) {
  Rig r;
  // Moves the clock off zero, so that an elapsed time of 0 shows it is counted from the effect's
  // start and not from the clock's.
  r.clock.advance(5);
  r.set(VPNPhase::connecting);
  ASSERT_TRUE(r.label.effect());
  EXPECT_EQ(r.label.effect()->start, r.clock.now());
  EXPECT_EQ(r.label.moment().elapsed, 0.0);
  EXPECT_NEAR(r.label.moment().redrawInterval, 1.0 / 30, 1e-12);
  r.clock.advance(7.5);
  EXPECT_NEAR(*r.label.moment().elapsed, 7.5, 1e-9);  // the scan never ends by itself
  EXPECT_FALSE(r.label.sleeping());
}

// Only reconnecting has a title of its own; coming from any other phase gives the connecting one,
// even where no connecting was seen in between.
TEST(Animation, BecomingConnectedPlaysSuccessWithTheTitleLeft) {
  struct Case {
    VPNPhase from;
    const char* title;
  } cases[] = {
      {VPNPhase::connecting, "Подключение"},   {VPNPhase::reconnecting, "Восстановление"},
      {VPNPhase::disconnected, "Подключение"}, {VPNPhase::blocked, "Подключение"},
      {VPNPhase::failed, "Подключение"},       {VPNPhase::disconnecting, "Подключение"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(phaseName(c.from)));
    Rig r;
    r.set(c.from);
    r.clock.advance(0.3);
    r.set(VPNPhase::connected);
    ASSERT_TRUE(r.label.effect());
    EXPECT_EQ(r.label.effect()->outgoingTitle, QString(c.title));
    EXPECT_EQ(r.outgoing(), QString(c.title));
    r.clock.advance(1.1);
    EXPECT_TRUE(r.label.effect());
    // 1.15 s in all since the success began: the sleep has fired and cleared both the effect and
    // the title, which is why a second connected finds nothing to play.
    r.clock.advance(0.05);
    EXPECT_FALSE(r.label.effect());
    EXPECT_FALSE(r.label.confirmationTitle());
    EXPECT_EQ(r.label.moment().redrawInterval, 0);  // no timer at rest
    EXPECT_EQ(r.clock.pendingSleeps(), 0u);
    // Connected again: nothing new starts.
    r.set(VPNPhase::connected);
    EXPECT_FALSE(r.label.effect());
  }
}

// With no phase seen before, connected is not a change and leaves no title to confirm. hide()
// forgets the phase, so the next coming on screen counts as a first one again.
TEST(Animation, ComingOnScreenConnectedShowsTheRestingLook) {
  Rig r;
  r.set(VPNPhase::connected);
  EXPECT_FALSE(r.label.effect());
  EXPECT_FALSE(r.label.moment().elapsed);
  r.label.hide();
  EXPECT_FALSE(r.label.previousPhase());
}

TEST(Animation, SuccessInTheBackgroundPlaysOnReturn) {
  Rig r;
  r.set(VPNPhase::connecting);
  r.setForeground(false);
  EXPECT_FALSE(r.label.effect());
  r.set(VPNPhase::connected);
  EXPECT_FALSE(r.label.effect());
  EXPECT_EQ(r.label.confirmationTitle(), QString("Подключение"));
  // Far longer than a success lasts: no sleep runs in the background, so the title can't expire
  // there.
  r.clock.advance(10);
  r.setForeground(true);
  ASSERT_TRUE(r.label.effect());
  EXPECT_EQ(r.label.effect()->start, r.clock.now());
  EXPECT_EQ(r.outgoing(), QString("Подключение"));

  // Unless the phase left connected meanwhile.
  Rig s;
  s.set(VPNPhase::connecting);
  s.setForeground(false);
  s.set(VPNPhase::connected);
  // Leaving connected clears the title even in the background, so the return has nothing to play.
  s.set(VPNPhase::disconnected);
  s.setForeground(true);
  EXPECT_FALSE(s.label.effect());
  EXPECT_FALSE(s.label.confirmationTitle());
}

// The title is kept while the effect is dropped, and run() builds a new effect from it with a new
// start.
TEST(Animation, LeavingMidSuccessReplaysItFromTheStart) {
  Rig r;
  r.set(VPNPhase::reconnecting);
  r.set(VPNPhase::connected);
  r.clock.advance(0.5);
  r.setForeground(false);
  EXPECT_FALSE(r.label.effect());
  EXPECT_EQ(r.label.moment().redrawInterval, 0);
  r.clock.advance(2);  // the cancelled sleep changes nothing
  EXPECT_EQ(r.label.confirmationTitle(), QString("Восстановление"));
  r.setForeground(true);
  ASSERT_TRUE(r.label.effect());
  EXPECT_EQ(*r.label.moment().elapsed, 0.0);
  EXPECT_EQ(r.outgoing(), QString("Восстановление"));
  // The replay needs its full length again; the 0.5 s played before leaving don't count.
  r.clock.advance(1.15);
  EXPECT_FALSE(r.label.effect());
}

TEST(Animation, ReduceMotionDuringAScanGlowsOnceThenRests) {
  Rig r;
  r.set(VPNPhase::connecting);
  r.clock.advance(1);
  // A changed flag is a new input, so the effect restarts now, at 1 s, instead of going on from
  // the scan's start.
  r.setReduceMotion(true);
  ASSERT_TRUE(r.label.effect());
  EXPECT_EQ(r.label.effect()->start, r.clock.now());
  EXPECT_EQ(r.label.moment().redrawInterval, 0.05);
  // 0.123 / 0.05 is 2.46, so two whole ticks have passed and 0.1 is shown.
  r.clock.advance(0.123);
  EXPECT_NEAR(*r.label.moment().elapsed, 0.1, 1e-9);  // ticks every 0.05 s from the start
  EXPECT_FALSE(r.label.moment().outgoingTitle);
  // 0.623 s after the restart the glow's sleep has ended the effect, though the phase is still
  // connecting. Turning the flag off below is what starts a scan again.
  r.clock.advance(0.5);
  EXPECT_FALSE(r.label.effect());
  EXPECT_EQ(r.label.moment().redrawInterval, 0);
  r.clock.advance(1);
  r.setReduceMotion(false);
  ASSERT_TRUE(r.label.effect());
  EXPECT_EQ(r.label.effect()->start, r.clock.now());
  EXPECT_NEAR(r.label.moment().redrawInterval, 1.0 / 30, 1e-12);
}

TEST(Animation, UnderReduceMotionSuccessHasNoOutgoingTitle) {
  Rig r;
  // Set directly, so that the first show() already carries it.
  r.reduceMotion = true;
  r.set(VPNPhase::connecting);
  r.set(VPNPhase::connected);
  ASSERT_TRUE(r.label.effect());
  // The effect itself still holds the title; moment() leaves it out under reduce motion.
  EXPECT_FALSE(r.outgoing());
  r.clock.advance(1.15);
  EXPECT_FALSE(r.label.effect());
}

TEST(Animation, APhaseChangeMidSuccessRestsAtOnce) {
  Rig r;
  r.set(VPNPhase::connecting);
  r.set(VPNPhase::connected);
  r.clock.advance(0.4);
  r.set(VPNPhase::disconnecting);
  EXPECT_FALSE(r.label.moment().elapsed);
  EXPECT_FALSE(r.label.confirmationTitle());
  // Back to scanning mid-success: the old sleep is cancelled and leaves the new scan alone.
  Rig s;
  s.set(VPNPhase::connecting);
  s.set(VPNPhase::connected);
  s.clock.advance(0.4);
  s.set(VPNPhase::reconnecting);
  // Well past the end of the old success, whose sleep would have cleared the new effect had it
  // survived. The scan has no sleep of its own, so none is pending.
  s.clock.advance(2);
  ASSERT_TRUE(s.label.effect());
  EXPECT_EQ(s.label.effect()->phase, VPNPhase::reconnecting);
  EXPECT_EQ(s.clock.pendingSleeps(), 0u);
}

}  // namespace
}  // namespace nv::ui
