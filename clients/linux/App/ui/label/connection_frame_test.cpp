/*
 * Checks the label's frame as plain values: the tests pass a phase, a time and titles to
 * labelFrame() and compare the colours, opacities and geometry that come back, without painting a
 * pixel. The frame() helper fixes the titles, the symbol and a width of 540, so a test names just
 * what it varies. Since the result depends on the input alone, a moment of an effect is reached by
 * passing its time, with no clock or waiting. Sizes that depend on font metrics are checked as
 * bounds, not as exact numbers.
 */
#include "clients/linux/App/ui/label/connection_frame.hpp"

#include "clients/linux/App/ui/design/palette.hpp"

#include "clients/linux/App/ui/design/test_application.hpp"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGuiApplication>

#include <cmath>
#include <limits>

namespace nv::ui {
namespace {

// Fonts need the application object; no window is made.
class Frame : public ::testing::Test {
 protected:

  // No elapsed time means the resting look, which differs from time 0.0: a connecting frame has
  // its eye at 0.92 at rest but at 0.25 when the effect starts.
  static LabelFrame frame(VPNPhase phase, std::optional<double> elapsed = std::nullopt, bool reduceMotion = false,
                          bool dark = false, std::optional<QString> outgoing = std::nullopt) {
    LabelInput in;
    in.phase = phase;
    in.actionTitle = "Отключить";
    in.statusTitle = "VPN подключён";
    in.symbol = "power";
    in.dark = dark;
    in.reduceMotion = reduceMotion;
    in.elapsed = elapsed;
    in.outgoingTitle = std::move(outgoing);
    // The band widths and offsets expected below are fractions of this 540.
    in.width = 540;
    return labelFrame(in);
  }
};

// QColor::rgb() fills the alpha byte with 0xFF; the mask removes it so the value compares with a
// plain 0xRRGGBB. Transparency has to be checked apart, through alpha().
std::uint32_t rgb(const QColor& c) { return c.rgb() & 0xFFFFFF; }

TEST_F(Frame, PhasesAtRest) {
  struct Case {
    VPNPhase phase;
    std::uint32_t fill;
    // None stands for a border of alpha 0, whose colour is then not compared.
    std::optional<std::uint32_t> border;
    bool eye;
    // True where the status title is the main one and a second line exists; false puts the action
    // title first, with no second line.
    bool both;
  } cases[] = {
      {VPNPhase::disconnected, 0x00665D, std::nullopt, false, false},
      {VPNPhase::failed, 0x00665D, std::nullopt, false, false},
      {VPNPhase::blocked, 0xFFFFFF, 0xC1CBDF, false, true},
      {VPNPhase::disconnecting, 0xFFFFFF, 0xC1CBDF, false, true},
      {VPNPhase::connecting, 0xD7F0EB, 0x78A59D, true, true},
      {VPNPhase::reconnecting, 0xD7F0EB, 0x78A59D, true, true},
      {VPNPhase::connected, 0xD7F4E5, 0x6BA986, true, true},
  };
  for (const auto& c : cases) {
    const LabelFrame f = frame(c.phase);
    SCOPED_TRACE(std::string(phaseName(c.phase)));
    EXPECT_EQ(rgb(f.fill), c.fill);
    if (c.border) {
      EXPECT_EQ(rgb(f.border), *c.border);
    } else {
      EXPECT_EQ(f.border.alpha(), 0);
    }
    EXPECT_EQ(f.eye, c.eye);
    // The symbol is carried through even in the phases that show the eye in its place.
    EXPECT_EQ(f.symbol, "power");
    EXPECT_EQ(f.title, c.both ? "VPN подключён" : "Отключить");
    EXPECT_EQ(f.secondLine.has_value(), c.both);
    EXPECT_EQ(rgb(f.textColor), c.both ? 0x172039u : 0xFFFFFFu);
    // At rest: the eye open, no arc, band or glow.
    EXPECT_DOUBLE_EQ(f.eyeOpening, 0.92);
    EXPECT_FALSE(f.arcDegrees);
    EXPECT_FALSE(f.band);
    EXPECT_EQ(f.glowAlpha, 0);
    EXPECT_EQ(f.checkBadge, c.phase == VPNPhase::connected);
    // Room for the reserved titles is kept in the same phases that show the eye, even with no
    // effect running.
    EXPECT_EQ(f.reservesTitles, c.eye);
    EXPECT_DOUBLE_EQ(f.height, 74);
  }
  const LabelFrame dark = frame(VPNPhase::connected, std::nullopt, false, true);
  EXPECT_EQ(rgb(dark.fill), 0x193D32u);
  EXPECT_EQ(rgb(dark.border), 0x478F73u);
  EXPECT_EQ(rgb(dark.tint), 0x72EFAAu);
  EXPECT_EQ(rgb(dark.checkColor), 0x052725u);
  EXPECT_EQ(rgb(frame(VPNPhase::connected).tint), 0x16704Eu);
  EXPECT_EQ(rgb(frame(VPNPhase::connecting, std::nullopt, false, true).tint), 0x59F4E3u);
}

TEST_F(Frame, Scanning) {
  // 0.585 is halfway between 0.25 and 0.92, so the eye has done half of its opening at 0.26 s; at
  // 3 s it is back at the resting value.
  EXPECT_NEAR(frame(VPNPhase::connecting, 0.26).eyeOpening, 0.585, 1e-12);
  EXPECT_NEAR(frame(VPNPhase::connecting, 0.0).eyeOpening, 0.25, 1e-12);
  EXPECT_NEAR(frame(VPNPhase::reconnecting, 3.0).eyeOpening, 0.92, 1e-12);
  // The arc starts at the top and turns 288° a second.
  EXPECT_DOUBLE_EQ(*frame(VPNPhase::connecting, 0.0).arcDegrees, -90);
  // -90 + 288 × 1 = 198.
  EXPECT_DOUBLE_EQ(*frame(VPNPhase::connecting, 1.0).arcDegrees, 198);
  // Half of the 2.52 s cycle: the band is 0.45 × 540 = 243 wide and starts at 148.5, which leaves
  // 148.5 on its other side, so it is centred.
  const LabelFrame half = frame(VPNPhase::connecting, 1.26);
  EXPECT_NEAR(half.progress, 0.5, 1e-12);
  ASSERT_TRUE(half.band);
  EXPECT_NEAR(half.bandWidth, 0.45 * 540, 1e-9);
  EXPECT_NEAR(half.bandOffset, 0.275 * 540, 1e-9);
  EXPECT_EQ(rgb(half.bandColor), 0x00665Du);
  EXPECT_DOUBLE_EQ(half.bandOpacity1, 0.08);
  EXPECT_DOUBLE_EQ(half.bandOpacity2, 0.19);
  // A whole cycle brings progress back to 0, not to 1, and the band to an offset of -243.
  const LabelFrame cycle = frame(VPNPhase::connecting, 2.52);
  EXPECT_NEAR(cycle.progress, 0, 1e-12);
  EXPECT_NEAR(cycle.bandOffset + cycle.bandWidth, 0, 1e-9);  // just outside the leading edge
  // A negative or undefined time counts as 0.
  EXPECT_DOUBLE_EQ(*frame(VPNPhase::connecting, -3.0).arcDegrees, -90);
  EXPECT_DOUBLE_EQ(*frame(VPNPhase::connecting, std::numeric_limits<double>::quiet_NaN()).arcDegrees, -90);
}

TEST_F(Frame, Success) {
  const std::optional<QString> was = QString("Подключение");
  // The band is as wide as the label and starts one full width to the left, so none of it is in
  // view yet, and the old title still hides nothing of the new one, which has opacity 0.
  const LabelFrame start = frame(VPNPhase::connected, 0.0, false, false, was);
  ASSERT_TRUE(start.band);
  EXPECT_DOUBLE_EQ(start.bandWidth, 540);
  EXPECT_DOUBLE_EQ(start.bandOffset, -540);
  EXPECT_EQ(rgb(start.bandColor), 0x20BB6Cu);
  EXPECT_DOUBLE_EQ(start.bandOpacity2, 0.54);
  EXPECT_EQ(start.outgoing, was);
  EXPECT_DOUBLE_EQ(start.outgoingOpacity, 1);
  EXPECT_DOUBLE_EQ(start.titleOpacity, 0);
  EXPECT_TRUE(start.checkBadge);
  EXPECT_DOUBLE_EQ(start.eyeOpening, 0.92);
  EXPECT_FALSE(start.arcDegrees);
  // The old title is gone at 0.414 s; the new one rises from 0.138 s to 0.6555 s.
  EXPECT_FALSE(frame(VPNPhase::connected, 0.414, false, false, was).outgoing);
  // The titles overlap here: the old one has 0.014 s left, while the new one is (0.4 - 0.138) /
  // 0.5175 ≈ 0.51 of the way through its rise, hence the loose bounds around one half.
  EXPECT_GT(frame(VPNPhase::connected, 0.4, false, false, was).outgoingOpacity, 0);
  EXPECT_NEAR(frame(VPNPhase::connected, 0.138, false, false, was).titleOpacity, 0, 1e-9);
  const double mid = frame(VPNPhase::connected, 0.4, false, false, was).titleOpacity;
  EXPECT_GT(mid, 0.2);
  EXPECT_LT(mid, 0.8);
  EXPECT_NEAR(frame(VPNPhase::connected, 0.6555, false, false, was).titleOpacity, 1, 1e-9);
  // The exact end and a later time give the same finished look, so a late redraw brings back
  // neither the band nor the old title.
  for (double t : {1.15, 2.0}) {
    const LabelFrame done = frame(VPNPhase::connected, t, false, false, was);
    EXPECT_DOUBLE_EQ(done.progress, 1);
    EXPECT_FALSE(done.band);
    EXPECT_FALSE(done.outgoing);
    EXPECT_DOUBLE_EQ(done.titleOpacity, 1);
  }
  EXPECT_EQ(rgb(frame(VPNPhase::connected, 0.5, false, true, was).bandColor), 0x49CC89u);
}

TEST_F(Frame, ReduceMotionShowsOnlyTheGlow) {
  struct Case {
    VPNPhase phase;
    // The glow starts at alpha k and fades to 0 over d seconds.
    double k, d;
    std::uint32_t light, dark;
  } cases[] = {
      {VPNPhase::connected, 0.28, 1.15, 0x18A761, 0x51D891},
      {VPNPhase::connecting, 0.15, 0.62, 0x00665D, 0x59F4E3},
      {VPNPhase::reconnecting, 0.15, 0.62, 0x00665D, 0x59F4E3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(phaseName(c.phase)));
    // The times fall on both sides of 0.62 and include 1.15 itself. At 0.6 s the connected glow is
    // 0.28 × (1 - 0.533) ≈ 0.131, while the connecting one is already below 0.001.
    for (double t : {0.0, 0.1, 0.3, 0.6, 1.0, 1.15, 3.0}) {
      const LabelFrame f = frame(c.phase, t, true);
      EXPECT_FALSE(f.band);
      EXPECT_FALSE(f.arcDegrees);
      EXPECT_NEAR(f.glowAlpha, c.k * (1 - smoothstep(t / c.d)), 1e-12);
      // From d on the glow is exactly 0, not merely close to it, because smoothstep clamps its
      // argument to 1.
      if (t >= c.d) {
        EXPECT_EQ(f.glowAlpha, 0);
      }
      if (c.phase != VPNPhase::connected) {
        EXPECT_DOUBLE_EQ(f.eyeOpening, 0.92);
      }
    }
    EXPECT_DOUBLE_EQ(frame(c.phase, 0.0, true).glowAlpha, c.k);
    EXPECT_EQ(rgb(frame(c.phase, 0.0, true).glowColor), c.light);
    EXPECT_EQ(rgb(frame(c.phase, 0.0, true, true).glowColor), c.dark);
  }
}

TEST_F(Frame, SmoothstepClampsAndIgnoresNaN) {
  EXPECT_EQ(smoothstep(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(smoothstep(-2), 0);
  EXPECT_EQ(smoothstep(7), 1);
  EXPECT_DOUBLE_EQ(smoothstep(0.5), 0.5);
  // 0.25² × (3 - 0.5) = 0.15625, less than the linear 0.25: the curve starts slowly.
  EXPECT_DOUBLE_EQ(smoothstep(0.25), 0.15625);
}

TEST_F(Frame, LongTitlesWrapAndGrowTheLabel) {
  LabelInput in;
  in.phase = VPNPhase::blocked;
  in.statusTitle = "Подключение заблокировано сетью, в которой находится это устройство, попробуйте другую сеть";
  in.actionTitle = "Отключить";
  in.symbol = "exclamationmark.triangle";
  in.width = 360;
  const LabelFrame f = labelFrame(in);
  const double line = QFontMetricsF(f.titleFont).lineSpacing();
  // The text must take at least three lines at this width; the 1 is slack for rounding in the font
  // metrics.
  EXPECT_GE(f.titleStack.height(), 3 * line - 1);
  EXPECT_GT(f.height, 74);
  // The height follows the wrapped block and leaves at least 20 beyond it.
  EXPECT_GE(f.height, f.titleBlockHeight + 20);
  // The content keeps 16 clear at each side, so at a width of 360 the titles end at 344 or before.
  EXPECT_LE(f.titleStack.right(), 360 - 16 + 1e-9);
  EXPECT_GE(f.icon.left(), 16);
  // The title block keeps the room of the reserved titles while scanning.
  in.phase = VPNPhase::connecting;
  in.statusTitle = "Связь";
  in.width = 540;
  const LabelFrame scan = labelFrame(in);
  // The status shown is a short word, yet the stack must be wide enough for a longer title that is
  // not on display.
  EXPECT_GE(scan.titleStack.width(), QFontMetricsF(scan.titleFont).horizontalAdvance("Восстановление") - 1);
}

}  // namespace
}  // namespace nv::ui
