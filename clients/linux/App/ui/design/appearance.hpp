// Which appearance the window shows, and the tokens as QML reads them. Light or dark comes from
// the "NeravelAppearance" setting: "light", "dark" or "system"; "system" follows the lightness of
// the platform palette's window colour, since Qt 6.4 gives no colour-scheme hint. Reduce motion
// is the "NeravelReduceMotion" setting ("true" or "1"), off by default: Qt 6.4 reads no system
// setting for it.
#pragma once

#include "clients/linux/App/ui/design/palette.hpp"

#include <QObject>
#include <QString>

namespace nv::ui {

class Appearance : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString scheme READ scheme WRITE setScheme NOTIFY schemeChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)

 public:
  // The process's one appearance, made on first use on the GUI thread (it needs the
  // application object).
  static Appearance& instance();

  QString scheme() const { return scheme_; }
  // Anything but "light" and "dark" counts as "system".
  void setScheme(const QString& scheme);
  bool dark() const { return dark_; }
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);
  ReferencePalette palette() const { return ReferencePalette(dark_ ? ColorScheme::dark : ColorScheme::light); }

 signals:
  void schemeChanged();
  void darkChanged();
  void reduceMotionChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Appearance();
  void update();

  QString scheme_;
  bool dark_ = false;
  bool reduceMotion_ = false;
};

// The palette's roles for QML ("ReferencePalette.accent"), following the appearance.
class PaletteObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor raised READ raised NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(QColor ink READ ink NOTIFY changed)
  Q_PROPERTY(QColor muted READ muted NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
  Q_PROPERTY(QColor accentQuiet READ accentQuiet NOTIFY changed)
  Q_PROPERTY(QColor danger READ danger NOTIFY changed)
  Q_PROPERTY(QColor chrome READ chrome NOTIFY changed)
  Q_PROPERTY(QColor connected READ connected NOTIFY changed)
  Q_PROPERTY(QColor connectedBorder READ connectedBorder NOTIFY changed)
  Q_PROPERTY(QColor scanningBorder READ scanningBorder NOTIFY changed)

 public:
  explicit PaletteObject(Appearance& appearance);

  bool dark() const { return p().dark; }
  QColor background() const { return p().background(); }
  QColor surface() const { return p().surface(); }
  QColor raised() const { return p().raised(); }
  QColor border() const { return p().border(); }
  QColor ink() const { return p().ink(); }
  QColor muted() const { return p().muted(); }
  QColor accent() const { return p().accent(); }
  QColor onAccent() const { return p().onAccent(); }
  QColor accentQuiet() const { return p().accentQuiet(); }
  QColor danger() const { return p().danger(); }
  QColor chrome() const { return p().chrome(); }
  QColor connected() const { return p().connected(); }
  QColor connectedBorder() const { return p().connectedBorder(); }
  QColor scanningBorder() const { return p().scanningBorder(); }

 signals:
  void changed();

 private:
  ReferencePalette p() const { return appearance_.palette(); }
  Appearance& appearance_;
};

// The four token fonts ("ReferenceTypography.body") and the text styles ("TextStyle.title2").
class TypographyObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(QFont title READ title CONSTANT)
  Q_PROPERTY(QFont heading READ heading CONSTANT)
  Q_PROPERTY(QFont body READ body CONSTANT)
  Q_PROPERTY(QFont caption READ caption CONSTANT)

 public:
  QFont title() const { return ReferenceTypography::title(); }
  QFont heading() const { return ReferenceTypography::heading(); }
  QFont body() const { return ReferenceTypography::body(); }
  QFont caption() const { return ReferenceTypography::caption(); }
  // A token or style font in another weight: ReferenceTypography.weighted(ReferenceTypography.body, Font.DemiBold).
  Q_INVOKABLE QFont weighted(const QFont& font, int weight) const { return withWeight(font, weight); }
};

class TextStyleObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(QFont largeTitle READ largeTitle CONSTANT)
  Q_PROPERTY(QFont title2 READ title2 CONSTANT)
  Q_PROPERTY(QFont headline READ headline CONSTANT)
  Q_PROPERTY(QFont subheadline READ subheadline CONSTANT)
  Q_PROPERTY(QFont body READ body CONSTANT)
  Q_PROPERTY(QFont footnote READ footnote CONSTANT)
  Q_PROPERTY(QFont caption READ caption CONSTANT)

 public:
  QFont largeTitle() const { return textStyleFont(TextStyle::largeTitle); }
  QFont title2() const { return textStyleFont(TextStyle::title2); }
  QFont headline() const { return textStyleFont(TextStyle::headline); }
  QFont subheadline() const { return textStyleFont(TextStyle::subheadline); }
  QFont body() const { return textStyleFont(TextStyle::body); }
  QFont footnote() const { return textStyleFont(TextStyle::footnote); }
  QFont caption() const { return textStyleFont(TextStyle::caption); }
};

// The kinds of the one full-width button ("ReferenceButtonStyle.Primary").
class ReferenceButtonStyle : public QObject {
  Q_OBJECT
 public:
  enum Kind { Primary, Secondary, Text, Connection };
  Q_ENUM(Kind)
};

}  // namespace nv::ui
