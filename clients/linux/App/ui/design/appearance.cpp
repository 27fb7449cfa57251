/*
 * Turns the scheme setting and the platform palette's window colour into one dark flag and
 * announces its changes. The constructor, setScheme and the application's palette event all go
 * through update(), which writes dark_, so darkChanged fires on a real flip alone. PaletteObject
 * passes that signal on as its own changed, upon which QML reads the colours again.
 */
#include "clients/linux/App/ui/design/appearance.hpp"

#include "clients/linux/Platform/settings/settings.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace nv::ui {

Appearance& Appearance::instance() {
  static Appearance* appearance = new Appearance();  // lives as long as the process
  return *appearance;
}

// scheme_ starts as "system", so a stored "system" or unknown word makes setScheme return early;
// the closing update() is what computes dark_ in that case.
Appearance::Appearance() {
  scheme_ = QStringLiteral("system");
  if (auto v = nv::settings::get("NeravelAppearance")) setScheme(QString::fromStdString(*v));
  if (auto v = nv::settings::get("NeravelReduceMotion")) reduceMotion_ = *v == "true" || *v == "1";
  if (qApp) qApp->installEventFilter(this);
  update();
}

void Appearance::setScheme(const QString& scheme) {
  const QString s = scheme == u"light" || scheme == u"dark" ? scheme : QStringLiteral("system");
  if (s == scheme_) return;
  scheme_ = s;
  emit schemeChanged();
  update();
}

void Appearance::setReduceMotion(bool on) {
  if (on == reduceMotion_) return;
  reduceMotion_ = on;
  emit reduceMotionChanged();
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) update();
  return QObject::eventFilter(watched, event);
}

void Appearance::update() {
  bool d = scheme_ == u"dark";
  if (scheme_ == u"system") d = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  if (d == dark_) return;
  dark_ = d;
  emit darkChanged();
}

PaletteObject::PaletteObject(Appearance& appearance) : appearance_(appearance) {
  connect(&appearance_, &Appearance::darkChanged, this, &PaletteObject::changed);
}

}  // namespace nv::ui
