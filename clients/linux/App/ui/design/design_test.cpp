/*
 * Checks the design tokens, the appearance, the server name parse and the symbol and flag
 * resources against written-out values. The tests call the C++ functions directly and load no QML.
 * Appearance is one object for the whole process and setPalette acts on the whole application, so
 * the scheme test sets the state it needs before it reads the flag.
 */
#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/palette.hpp"
#include "clients/linux/App/ui/design/server_name_object.hpp"
#include "clients/linux/App/ui/design/symbol_item.hpp"

#include "clients/linux/App/ui/design/test_application.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QPalette>

#include <thread>
#include <vector>

namespace nv::ui {
namespace {

using Design = ::testing::Test;

// One row serves both schemes: get is a pointer to member, called on the light and on the dark
// palette, and name appears in the failure message.
struct Role {
  const char* name;
  QColor (ReferencePalette::*get)() const;
  std::uint32_t light;
  std::uint32_t dark;
};

// These repeat the numbers in ReferencePalette, so changing a token means changing it in both
// places.
const Role roles[] = {
    {"background", &ReferencePalette::background, 0xF3F5FB, 0x10111A},
    {"surface", &ReferencePalette::surface, 0xFFFFFF, 0x191D2C},
    {"raised", &ReferencePalette::raised, 0xE8EDF8, 0x20263A},
    {"border", &ReferencePalette::border, 0xC1CBDF, 0x343E56},
    {"ink", &ReferencePalette::ink, 0x172039, 0xF3F5FF},
    {"muted", &ReferencePalette::muted, 0x4E5E7A, 0xAEB9D1},
    {"accent", &ReferencePalette::accent, 0x00665D, 0x59F4E3},
    {"onAccent", &ReferencePalette::onAccent, 0xFFFFFF, 0x052725},
    {"accentQuiet", &ReferencePalette::accentQuiet, 0xD7F0EB, 0x16343D},
    {"danger", &ReferencePalette::danger, 0xA33333, 0xFFAC9E},
    {"chrome", &ReferencePalette::chrome, 0xFFFFFF, 0x0F1120},
    {"connected", &ReferencePalette::connected, 0xD7F4E5, 0x193D32},
    {"connectedBorder", &ReferencePalette::connectedBorder, 0x6BA986, 0x478F73},
    {"scanningBorder", &ReferencePalette::scanningBorder, 0x78A59D, 0x407C80},
};

// QColor::rgb() reports an opaque top byte whatever the colour's alpha, so the mask loses nothing,
// and alpha needs the separate alphaF() check below.
std::uint32_t rgbOf(const QColor& c) { return c.rgb() & 0xFFFFFF; }

TEST_F(Design, PaletteHoldsEveryRoleInBothAppearances) {
  const ReferencePalette light(ColorScheme::light), dark(ColorScheme::dark);
  for (const auto& r : roles) {
    EXPECT_EQ(rgbOf((light.*r.get)()), r.light) << r.name;
    EXPECT_EQ(rgbOf((dark.*r.get)()), r.dark) << r.name;
    EXPECT_EQ((dark.*r.get)().alphaF(), 1.0f) << r.name;
  }
  // A scheme other than dark gives the light values.
  const ReferencePalette other(static_cast<ColorScheme>(7));
  EXPECT_FALSE(other.dark);
  EXPECT_EQ(rgbOf(other.accent()), 0x00665Du);
  // surface, onAccent and chrome agree in light and differ in dark.
  EXPECT_EQ(light.surface(), light.onAccent());
  EXPECT_EQ(light.surface(), light.chrome());
  EXPECT_NE(dark.surface(), dark.onAccent());
  EXPECT_NE(dark.surface(), dark.chrome());
  EXPECT_NE(dark.onAccent(), dark.chrome());
}

// The non-zero top bytes 0xFF and 0xAB must neither shift a channel nor end up as alpha. For
// 0x00665D the channels are 0, 0x66 = 102 and 0x5D = 93, hence the fractions of 255.
TEST_F(Design, ColorTakesTheLowTwentyFourBits) {
  EXPECT_EQ(Color::rgb(0xFFFFFFFF), QColor(Qt::white));
  EXPECT_EQ(Color::rgb(0xAB00665D), Color::rgb(0x00665D));
  const QColor accent = Color::rgb(0x00665D);
  EXPECT_FLOAT_EQ(accent.redF(), 0.0f);
  EXPECT_FLOAT_EQ(accent.greenF(), 102.0f / 255.0f);
  EXPECT_FLOAT_EQ(accent.blueF(), 93.0f / 255.0f);
  EXPECT_EQ(accent.alphaF(), 1.0f);
}

TEST_F(Design, TypographyIsMadeOnceAcrossThreads) {
  EXPECT_EQ(ReferenceTypography::title().pixelSize(), 21);
  EXPECT_EQ(ReferenceTypography::heading().pixelSize(), 18);
  EXPECT_EQ(ReferenceTypography::caption().pixelSize(), 13);
  std::vector<const QFont*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element and seen keeps its size, so no lock is needed; the joins
  // finish before the addresses are compared. Equal addresses show that concurrent calls got one
  // shared font.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &textStyleFont(TextStyle::footnote); });
  for (auto& t : threads) t.join();
  for (const QFont* f : seen) EXPECT_EQ(f, seen[0]);
  // Compares addresses: the body style has to be the token font itself, not an equal copy.
  EXPECT_EQ(&textStyleFont(TextStyle::body), &ReferenceTypography::body());
  EXPECT_EQ(ReferenceTypography::body().family(), applicationFontFamily);
}

TEST_F(Design, SystemSchemeFollowsTheWindowColour) {
  Appearance& a = Appearance::instance();
  a.setScheme("system");
  QPalette dark;
  // Lightness is the mean of the largest and smallest channel: (36 + 32) / 2 = 34 here, below the
  // limit of 128, while the 0xEF grey further down gives 239.
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
  QGuiApplication::setPalette(dark);
  // Appearance learns of the palette through an application event, so pending events are run
  // before the flag is read.
  QCoreApplication::processEvents();
  EXPECT_TRUE(a.dark());
  QPalette light;
  light.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
  QGuiApplication::setPalette(light);
  QCoreApplication::processEvents();
  EXPECT_FALSE(a.dark());
  a.setScheme("dark");
  EXPECT_TRUE(a.dark());
  EXPECT_TRUE(a.palette().dark);
  // An unknown word falls back to "system". The light palette is still in place, so dark() turns
  // false again.
  a.setScheme("sepia");
  EXPECT_EQ(a.scheme(), "system");
  EXPECT_FALSE(a.dark());
}

// Knows a single image, so the expected flags don't depend on what the resources hold.
class Shipped : public FlagImages {
 public:
  bool has(std::string_view name) const override { return name == "neravel-flag-de"; }
};

// The pair of regional indicators takes two scalars but four UTF-16 units, so a title cut at the
// scalar index would come out wrong.
TEST_F(Design, QtNamesKeepTheirTextWhereTheyAreNotParsed) {
  const QString de = QString::fromUcs4(U"\U0001F1E9\U0001F1EA", 2);
  const QString lone(QChar(0xD83C));  // an unpaired surrogate
  EXPECT_EQ(parseServerName(" " + de + "  Berlin " + lone, Shipped()).title, "Berlin " + lone);
  EXPECT_EQ(parseServerName(" " + de + "  Berlin", Shipped()).flag, "neravel-flag-de");
  // The lone 0xD83C is followed by another high surrogate, the first unit of the pair, so it stays
  // a scalar of its own and the whole name must come back as the title.
  EXPECT_EQ(parseServerName(lone + de + " x", Shipped()).title, lone + de + " x");
  EXPECT_EQ(parseServerName(de, Shipped()).title, QString::fromUtf8("Сервер"));
}

TEST_F(Design, ResourcesHoldTheSymbolsAndFlags) {
  for (const char* name :
       {"power", "shield", "chevron.right", "chevron.left", "questionmark.circle", "slider.horizontal.3", "person",
        "server.rack", "envelope", "paperplane", "headphones", "wallet.bifold", "exclamationmark.triangle",
        "arrow.clockwise", "bolt.fill", "lock", "globe", "doc.text", "square.and.arrow.up", "square.and.arrow.down",
        "arrow.up.right", "checkmark", "checkmark.shield", "xmark", "info.circle",
        "rectangle.portrait.and.arrow.right"}) {
    const QImage image = renderSymbol(name, 500, QColor(0x00665D), QSize(48, 48));
    ASSERT_FALSE(image.isNull()) << name;
    int inked = 0;
    // Just the fully opaque pixels are compared: on antialiased edges the premultiplied storage
    // rounds the channels, so the colour read back there can be slightly off.
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x)
        if (qAlpha(image.pixel(x, y)) == 255) {
          ++inked;
          EXPECT_EQ(image.pixel(x, y) & 0xFFFFFF, 0x00665Du) << name;
        }
    // More than 20 solid pixels of the 2304 rules out an SVG that parses but draws next to
    // nothing.
    EXPECT_GT(inked, 20) << name;
  }
  EXPECT_TRUE(renderSymbol("no.such.symbol", 400, Qt::black, QSize(10, 10)).isNull());
  // A heavier weight draws thicker strokes.
  auto coverage = [](const QImage& im) {
    // Adds up alpha, so partly covered edge pixels count in proportion.
    long sum = 0;
    for (int y = 0; y < im.height(); ++y)
      for (int x = 0; x < im.width(); ++x) sum += qAlpha(im.pixel(x, y));
    return sum;
  };
  EXPECT_GT(coverage(renderSymbol("xmark", 700, Qt::black, QSize(48, 48))),
            coverage(renderSymbol("xmark", 400, Qt::black, QSize(48, 48))));
  for (const char* flag : {"neravel-flag-de", "neravel-flag-gb", "neravel-flag-gb-eng", "neravel-flag-gb-sct",
                           "neravel-flag-gb-wls", "neravel-flag-ru"})
    EXPECT_TRUE(ResourceFlagImages().has(flag)) << flag;
  EXPECT_FALSE(ResourceFlagImages().has("neravel-flag-zz"));
  EXPECT_TRUE(QFile::exists(":/neravel/brand/BrandIcon.svg"));
}

}  // namespace
}  // namespace nv::ui
