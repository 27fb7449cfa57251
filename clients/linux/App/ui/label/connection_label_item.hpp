// The connection label as a Qt Quick item: the main button's content. It draws labelFrame() for
// its inputs and the animation's moment, redraws only while an effect of the current phase runs
// in the foreground (the window is active), and names itself for accessibility tools.
#pragma once

#include "clients/linux/App/ui/label/connection_animation.hpp"
#include "clients/linux/App/ui/label/connection_frame.hpp"

#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>

namespace nv::ui {

class LabelClockObject;

class ConnectionLabelItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phase WRITE setPhase NOTIFY inputsChanged)
  Q_PROPERTY(QString actionTitle READ actionTitle WRITE setActionTitle NOTIFY inputsChanged)
  Q_PROPERTY(QString statusTitle READ statusTitle WRITE setStatusTitle NOTIFY inputsChanged)
  Q_PROPERTY(QString symbol READ symbol WRITE setSymbol NOTIFY inputsChanged)
  Q_PROPERTY(QString accessibilityLabel READ accessibilityLabel NOTIFY inputsChanged)
  // A clock of the tests' own (a ManualLabelClock in QML); null for the system's.
  Q_PROPERTY(QObject* clock READ clock WRITE setClock NOTIFY clockChanged)
  Q_PROPERTY(bool foreground READ foreground NOTIFY stateChanged)
  Q_PROPERTY(bool redrawing READ redrawing NOTIFY stateChanged)
  Q_PROPERTY(int redrawInterval READ redrawInterval NOTIFY stateChanged)
  Q_PROPERTY(QString effectPhase READ effectPhase NOTIFY stateChanged)
  Q_PROPERTY(QString confirmationTitle READ confirmationTitle NOTIFY stateChanged)
  Q_PROPERTY(double effectStart READ effectStart NOTIFY stateChanged)
  Q_PROPERTY(QRectF iconRect READ iconRect NOTIFY stateChanged)

 public:
  explicit ConnectionLabelItem(QQuickItem* parent = nullptr);
  ~ConnectionLabelItem() override;

  QString phase() const { return QString::fromLatin1(phaseName(phase_).data(), phaseName(phase_).size()); }
  void setPhase(const QString& v);
  QString actionTitle() const { return actionTitle_; }
  void setActionTitle(const QString& v);
  QString statusTitle() const { return statusTitle_; }
  void setStatusTitle(const QString& v);
  QString symbol() const { return symbol_; }
  void setSymbol(const QString& v);
  // statusTitle + ", " + actionTitle while the phase is active, else actionTitle.
  QString accessibilityLabel() const;
  QObject* clock() const;
  void setClock(QObject* clock);

  bool foreground() const { return foreground_; }
  bool redrawing() const { return redraw_.isActive(); }
  int redrawInterval() const { return redraw_.isActive() ? redraw_.interval() : 0; }
  QString effectPhase() const;
  QString confirmationTitle() const { return animation_->confirmationTitle().value_or(QString()); }
  double effectStart() const { return animation_->effect() ? animation_->effect()->start : -1; }
  QRectF iconRect() const { return currentFrame().icon; }

  // The frame this item would draw now.
  LabelFrame currentFrame() const;
  void paint(QPainter* painter) override;

 signals:
  void inputsChanged();
  void clockChanged();
  void stateChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;

 private:
  void inputsUpdated();
  void sync();
  LabelClock& activeClock() const;

  VPNPhase phase_ = VPNPhase::disconnected;
  QString actionTitle_;
  QString statusTitle_;
  QString symbol_;
  bool foreground_ = false;
  QPointer<LabelClockObject> clockObject_;
  std::unique_ptr<ConnectionLabelAnimation> animation_;
  QTimer redraw_;
  QMetaObject::Connection windowActive_;
};

// ManualLabelClock for QML: tests and the gallery move time by hand.
class LabelClockObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(double now READ now NOTIFY moved)
 public:
  double now() const { return clock_.now(); }
  Q_INVOKABLE void advance(double seconds) {
    clock_.advance(seconds);
    emit moved();
  }
  ManualLabelClock& clock() { return clock_; }

 signals:
  void moved();

 private:
  ManualLabelClock clock_;
};

// Registers ReferenceConnectionLabel in Neravel.Design (and the design system with it).
void registerLabelTypes();
// Also ManualLabelClock, for the tests and the gallery.
void registerLabelTestTypes();

}  // namespace nv::ui
