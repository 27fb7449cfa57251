/*
 * Turns the token numbers into Qt colours and fonts. makeFont builds each shared font, which then
 * stays in a function-local static and is handed out by reference; withWeight takes its font by
 * value, so the shared one keeps its weight.
 */
#include "clients/linux/App/ui/design/palette.hpp"

#include <algorithm>

namespace nv::ui {

namespace {

// Sized in pixels, not points, so the screen's DPI does not change the result.
QFont makeFont(int pixelSize, QFont::Weight weight = QFont::Normal) {
  QFont f(applicationFontFamily);
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  return f;
}

}  // namespace

QColor Color::rgb(std::uint32_t value) {
  return QColor::fromRgbF(static_cast<float>(((value >> 16) & 0xFF) / 255.0),
                          static_cast<float>(((value >> 8) & 0xFF) / 255.0),
                          static_cast<float>((value & 0xFF) / 255.0), 1.0f);
}

// Function-local statics: made on first use, once even under concurrent first calls.
const QFont& ReferenceTypography::title() {
  static const QFont f = makeFont(21);
  return f;
}
const QFont& ReferenceTypography::heading() {
  static const QFont f = makeFont(18);
  return f;
}
const QFont& ReferenceTypography::body() {
  static const QFont f = makeFont(16);
  return f;
}
const QFont& ReferenceTypography::caption() {
  static const QFont f = makeFont(13);
  return f;
}

// The first call makes all six statics, whichever style it asks for. The body style has none of
// its own and returns the token font.
const QFont& textStyleFont(TextStyle style) {
  static const QFont largeTitle = makeFont(28);
  static const QFont title2 = makeFont(20);
  static const QFont headline = makeFont(16, QFont::DemiBold);
  static const QFont subheadline = makeFont(14);
  static const QFont footnote = makeFont(12);
  static const QFont caption = makeFont(11);
  switch (style) {
    case TextStyle::largeTitle: return largeTitle;
    case TextStyle::title2: return title2;
    case TextStyle::headline: return headline;
    case TextStyle::subheadline: return subheadline;
    case TextStyle::body: return ReferenceTypography::body();
    case TextStyle::footnote: return footnote;
    case TextStyle::caption: return caption;
  }
  // Reached by a value outside the enumeration, which a cast can produce.
  return ReferenceTypography::body();
}

// Out-of-range weights move to the nearest end: 0 becomes 100 and 1000 becomes 900.
QFont withWeight(QFont font, int weight) {
  font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
  return font;
}

}  // namespace nv::ui
