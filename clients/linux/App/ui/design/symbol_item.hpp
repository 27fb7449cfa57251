// A system symbol by name ("power", "chevron.right", ...), drawn from the SVG of that name in the
// resources at a point size, a weight and a colour. The weight thickens the strokes.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace nv::ui {

// The picture of one symbol in colour, w × h device pixels; a null image for an unknown name.
QImage renderSymbol(const QString& name, int weight, const QColor& color, QSize pixels);
// Whether the resources hold a symbol of that name.
bool haveSymbol(const QString& name);

class SymbolItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY changed)
  Q_PROPERTY(int weight READ weight WRITE setWeight NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(bool known READ known NOTIFY changed)

 public:
  // The symbol's square box is this many times its point size, like a glyph with its bearings.
  static constexpr qreal boxScale = 1.2;

  explicit SymbolItem(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& v);
  qreal size() const { return size_; }
  void setSize(qreal v);
  int weight() const { return weight_; }
  void setWeight(int v);
  QColor color() const { return color_; }
  void setColor(const QColor& v);
  bool known() const { return known_; }

  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  void refresh();

  QString name_;
  qreal size_ = 16;
  int weight_ = 400;
  QColor color_ = Qt::black;
  bool known_ = false;
};

}  // namespace nv::ui
