/*
 * Draws a named SVG symbol from the resources in a given weight and colour. symbolSource reads and
 * caches the file, weighted rewrites its stroke widths, and renderSymbol rasterizes the result and
 * tints it. SymbolItem's setters go through refresh(), and paint() renders the image anew at the
 * window's pixel density.
 */
#include "clients/linux/App/ui/design/symbol_item.hpp"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

namespace nv::ui {

namespace {

// Stroke widths of the SVGs are drawn for the regular weight (400).
double strokeScale(int weight) {
  // Weight 700 gives 1.42; 100 would give 0.58 and is held at 0.7, and 900 would give 1.7 and is
  // held at 1.6.
  return std::clamp(1.0 + (weight - 400) * 0.0014, 0.7, 1.6);
}

QByteArray symbolSource(const QString& name) {
  static QHash<QString, QByteArray> cache;  // GUI thread only
  auto it = cache.find(name);
  if (it != cache.end()) return *it;
  QByteArray text;
  // A slash could lead out of the symbols folder, so such a name counts as unknown.
  if (!name.contains(u'/')) {
    QFile f(QStringLiteral(":/neravel/symbols/%1.svg").arg(name));
    if (f.open(QIODevice::ReadOnly)) text = f.readAll();
  }
  // Misses are stored too, as empty text, so an unknown name is looked up in the resources once.
  cache.insert(name, text);
  return text;
}

QByteArray weighted(QByteArray svg, int weight) {
  const double k = strokeScale(weight);
  if (k == 1.0) return svg;
  static const QRegularExpression width(QStringLiteral("stroke-width=\"([0-9.]+)\""));
  QString text = QString::fromUtf8(svg);
  QString out;
  qsizetype last = 0;
  for (auto m = width.globalMatch(text); m.hasNext();) {
    auto hit = m.next();
    out += QStringView(text).mid(last, hit.capturedStart() - last);
    // At weight 700 a width of "2" becomes "2.840". Widths written with a unit or in single quotes
    // don't match and stay as they are.
    out += QStringLiteral("stroke-width=\"%1\"").arg(hit.captured(1).toDouble() * k, 0, 'f', 3);
    last = hit.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out.toUtf8();
}

}  // namespace

bool haveSymbol(const QString& name) { return !symbolSource(name).isEmpty(); }

// Gives a null image for an unknown name, an empty size or an SVG that does not parse.
QImage renderSymbol(const QString& name, int weight, const QColor& color, QSize pixels) {
  const QByteArray source = symbolSource(name);
  if (source.isEmpty() || pixels.isEmpty()) return {};
  QSvgRenderer renderer(weighted(source, weight));
  if (!renderer.isValid()) return {};
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(pixels)));
  // The drawing is black; its coverage becomes the colour.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(image.rect(), color);
  return image;
}

SymbolItem::SymbolItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // Sets the implicit size and known_ for the default values, before any property is assigned.
  refresh();
}

void SymbolItem::setName(const QString& v) {
  if (v == name_) return;
  name_ = v;
  refresh();
}

void SymbolItem::setSize(qreal v) {
  if (v == size_) return;
  size_ = v;
  refresh();
}

void SymbolItem::setWeight(int v) {
  if (v == weight_) return;
  weight_ = v;
  refresh();
}

void SymbolItem::setColor(const QColor& v) {
  if (v == color_) return;
  color_ = v;
  refresh();
}

// known_ and the implicit size are brought up to date before changed() is emitted, so a handler
// reads the new values.
void SymbolItem::refresh() {
  known_ = haveSymbol(name_);
  setImplicitSize(size_ * boxScale, size_ * boxScale);
  update();
  emit changed();
}

void SymbolItem::paint(QPainter* painter) {
  const qreal side = std::min(width(), height());
  if (side <= 0) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // Rounded up so that the image has at least one pixel per device pixel: side 15 at ratio 1.5
  // gives 23, which the smooth transform then fits into the target.
  const int px = static_cast<int>(std::ceil(side * dpr));
  QImage image = renderSymbol(name_, weight_, color_, QSize(px, px));
  if (image.isNull()) return;
  const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(target, image);
}

}  // namespace nv::ui
