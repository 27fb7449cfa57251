// The design tokens of the window: fourteen colour roles with a light and a dark value, the
// four text sizes, and our table of the named text styles. One point is one device-independent
// pixel.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <cstdint>

namespace nv::ui {

// Every token colour is made here: 0xRRGGBB, the top byte ignored, opaque sRGB.
struct Color {
  static QColor rgb(std::uint32_t value);
};

enum class ColorScheme { light, dark };

// A palette is as cheap as the Boolean it holds; views make one whenever they draw.
class ReferencePalette {
 public:
  // Only the dark scheme gives the dark values; every other one gives the light values.
  explicit constexpr ReferencePalette(ColorScheme scheme) : dark(scheme == ColorScheme::dark) {}

  bool dark;

  QColor background() const { return pick(0xF3F5FB, 0x10111A); }
  QColor surface() const { return pick(0xFFFFFF, 0x191D2C); }
  QColor raised() const { return pick(0xE8EDF8, 0x20263A); }
  QColor border() const { return pick(0xC1CBDF, 0x343E56); }
  QColor ink() const { return pick(0x172039, 0xF3F5FF); }
  QColor muted() const { return pick(0x4E5E7A, 0xAEB9D1); }
  QColor accent() const { return pick(0x00665D, 0x59F4E3); }
  QColor onAccent() const { return pick(0xFFFFFF, 0x052725); }
  QColor accentQuiet() const { return pick(0xD7F0EB, 0x16343D); }
  QColor danger() const { return pick(0xA33333, 0xFFAC9E); }
  QColor chrome() const { return pick(0xFFFFFF, 0x0F1120); }
  QColor connected() const { return pick(0xD7F4E5, 0x193D32); }
  QColor connectedBorder() const { return pick(0x6BA986, 0x478F73); }
  QColor scanningBorder() const { return pick(0x78A59D, 0x407C80); }

 private:
  QColor pick(std::uint32_t light, std::uint32_t darkValue) const { return Color::rgb(dark ? darkValue : light); }
};

// The application font: it has Cyrillic and ships in Debian's fonts-dejavu-core.
inline const QString applicationFontFamily = QStringLiteral("DejaVu Sans");

// The four token fonts, each made once on first use and shared (also across threads).
struct ReferenceTypography {
  static const QFont& title();    // 21
  static const QFont& heading();  // 18
  static const QFont& body();     // 16
  static const QFont& caption();  // 13
};

// The text styles the screens name, in our own sizes beside the four tokens.
enum class TextStyle { largeTitle, title2, headline, subheadline, body, footnote, caption };
const QFont& textStyleFont(TextStyle style);

// A copy of font in another weight (QFont::Weight values, 100 to 900).
QFont withWeight(QFont font, int weight);

}  // namespace nv::ui
