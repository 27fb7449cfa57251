/*
 * Loads an image when the source is set and paints it, scaled and centred, through a rounded clip.
 * The setters return early on an equal value and otherwise ask for a repaint.
 */
#include "clients/linux/App/ui/design/rounded_image.hpp"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace nv::ui {

RoundedImage::RoundedImage(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void RoundedImage::setSource(const QString& v) {
  if (v == source_) return;
  source_ = v;
  // Taken before image_ is cleared, so replacing one readable file by another emits sourceChanged
  // without loadedChanged.
  const bool was = loaded();
  image_ = QImage();
  if (!v.isEmpty()) {
    QImageReader reader(v);
    image_ = reader.read();
  }
  emit sourceChanged();
  if (was != loaded()) emit loadedChanged();
  update();
}

void RoundedImage::setRadius(qreal v) {
  if (v == radius_) return;
  radius_ = v;
  emit radiusChanged();
  update();
}

void RoundedImage::paint(QPainter* painter) {
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, width(), height()), radius_, radius_);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->setClipPath(clip);
  // Fill the square; what sticks out is clipped away.
  const qreal scale = std::max(width() / image_.width(), height() / image_.height());
  // A 200x100 image in a 100x100 item gets scale max(0.5, 1) = 1 and is drawn at x = -50, losing
  // 50 on either side.
  const QSizeF drawn(image_.width() * scale, image_.height() * scale);
  painter->drawImage(QRectF(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn), image_);
}

}  // namespace nv::ui
