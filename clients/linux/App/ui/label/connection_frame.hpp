// The connection label's picture for one moment, as a pure function of its inputs: what to draw
// (colours, icon, eye, arc, badge, band, glow, titles) and where. A painter turns the frame into
// pixels; nothing here keeps state.
#pragma once

#include "clients/linux/App/ui/label/vpn_phase.hpp"

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;

namespace nv::ui {

struct LabelInput {
  VPNPhase phase = VPNPhase::disconnected;
  QString actionTitle;
  QString statusTitle;
  QString symbol;
  bool dark = false;
  bool reduceMotion = false;
  // Seconds since the running effect started; none for the resting look.
  std::optional<double> elapsed;
  // The title fading out during the success effect.
  std::optional<QString> outgoingTitle;
  // The offered width; the label is as wide as that.
  double width = 0;
};

struct LabelFrame {
  double width = 0;
  double height = 0;  // at least 74; more when the titles wrap
  double naturalWidth = 0;  // what the content asks for without wrapping
  double progress = 1;

  QColor fill;
  QColor border;  // transparent for the resting phases
  QColor textColor;

  // Icon: the eye while scanning or connected, else the symbol.
  QRectF icon;
  bool eye = false;
  QString symbol;
  QColor tint;
  double eyeOpening = 0.92;
  std::optional<double> arcDegrees;  // rotation of the arc, clockwise from its start at 3 o'clock
  bool checkBadge = false;
  QColor checkColor;

  // The moving band, in panel coordinates.
  bool band = false;
  double bandWidth = 0;
  double bandOffset = 0;
  QColor bandColor;
  double bandOpacity1 = 0;
  double bandOpacity2 = 0;

  // The fading glow under reduce motion; alpha 0 for none.
  QColor glowColor;
  double glowAlpha = 0;

  // Titles: the block's stack (title, outgoing title and the reserved texts centred in it), then
  // the second line.
  QFont titleFont;
  QFont secondFont;
  QString title;
  double titleOpacity = 1;
  std::optional<QString> outgoing;
  double outgoingOpacity = 0;
  std::optional<QString> secondLine;
  QColor secondColor;
  bool reservesTitles = false;
  QRectF titleStack;
  QRectF secondRect;
  double titleBlockHeight = 0;
};

inline constexpr double scanCycle = 2.52;
inline constexpr double successDuration = 1.15;
inline constexpr double scanGlowDuration = 0.62;
inline constexpr double minimumLabelHeight = 74;

// s(t) = t²(3 − 2t) on t clamped to [0, 1]; NaN gives 0.
double smoothstep(double t);

LabelFrame labelFrame(const LabelInput& input);

// Draws the frame into the rectangle (0, 0, width, height) of the painter.
void paintLabelFrame(QPainter& painter, const LabelFrame& frame);

}  // namespace nv::ui
