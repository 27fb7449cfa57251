// An image file drawn to fill its item, keeping its aspect ratio, clipped to a rounded
// rectangle. The software scene graph has no shader effects, so the clip is painted.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace nv::ui {

class RoundedImage : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)

 public:
  explicit RoundedImage(QQuickItem* parent = nullptr);

  // A file path (":/..." for the resources); empty for none.
  QString source() const { return source_; }
  void setSource(const QString& v);
  qreal radius() const { return radius_; }
  void setRadius(qreal v);
  // False while the source is empty or cannot be read as an image.
  bool loaded() const { return !image_.isNull(); }

  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();
  void radiusChanged();
  void loadedChanged();

 private:
  QString source_;
  qreal radius_ = 0;
  QImage image_;
};

}  // namespace nv::ui
