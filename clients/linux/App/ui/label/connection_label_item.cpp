/*
 * Connects the label's inputs, its animation and its painting in one Qt Quick item. A changed
 * input goes through inputsUpdated() and changes of window, visibility, clock or reduce motion go
 * to sync(), which tells the animation what is on screen, sets the redraw timer from the moment it
 * reports and asks for a repaint. The frame is not stored: currentFrame() computes it anew for
 * painting, for the implicit size and for iconRect. The animation refers to a clock it does not
 * own, so a change of clock replaces the animation as well.
 */
#include "clients/linux/App/ui/label/connection_label_item.hpp"

#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"

#include <QQmlEngine>
#include <QQuickWindow>

#include <cmath>

namespace nv::ui {

ConnectionLabelItem::ConnectionLabelItem(QQuickItem* parent)
    : QQuickPaintedItem(parent), animation_(std::make_unique<ConnectionLabelAnimation>(SystemLabelClock::shared())) {
  setAntialiasing(true);
  // Qt's default coarse timers may drift by about 5% of the interval, which would make the motion
  // uneven.
  redraw_.setTimerType(Qt::PreciseTimer);
  connect(&redraw_, &QTimer::timeout, this, [this] {
    update();
  });
  // The animation reports its own changes here, such as those made when a sleep on its clock ends,
  // so the timer and the implicit height follow without a new input.
  animation_->changed = [this] { sync(); };
  Appearance& appearance = Appearance::instance();
  // The appearance affects colours alone, so a repaint is enough; reduce motion is also an input
  // of the animation and needs a full sync.
  connect(&appearance, &Appearance::darkChanged, this, [this] { update(); });
  connect(&appearance, &Appearance::reduceMotionChanged, this, &ConnectionLabelItem::sync);
  inputsUpdated();
}

// Cuts the callback first, so the animation cannot call into the item while its members are being
// destroyed.
ConnectionLabelItem::~ConnectionLabelItem() { animation_->changed = nullptr; }

void ConnectionLabelItem::setPhase(const QString& v) {
  // An unknown name counts as disconnected. It is resolved before the comparison, so two unknown
  // names in a row cause one change at most.
  const VPNPhase p = phaseFromName(v.toStdString()).value_or(VPNPhase::disconnected);
  if (p == phase_) return;
  phase_ = p;
  inputsUpdated();
}

void ConnectionLabelItem::setActionTitle(const QString& v) {
  if (v == actionTitle_) return;
  actionTitle_ = v;
  inputsUpdated();
}

void ConnectionLabelItem::setStatusTitle(const QString& v) {
  if (v == statusTitle_) return;
  statusTitle_ = v;
  inputsUpdated();
}

void ConnectionLabelItem::setSymbol(const QString& v) {
  if (v == symbol_) return;
  symbol_ = v;
  inputsUpdated();
}

QString ConnectionLabelItem::accessibilityLabel() const {
  return isActive(phase_) ? statusTitle_ + QStringLiteral(", ") + actionTitle_ : actionTitle_;
}

QObject* ConnectionLabelItem::clock() const { return clockObject_.data(); }

void ConnectionLabelItem::setClock(QObject* clock) {
  // The cast gives null for null and for an object of another type; both select the system clock.
  auto* object = qobject_cast<LabelClockObject*>(clock);
  if (object == clockObject_) return;
  if (clockObject_) disconnect(clockObject_, nullptr, this, nullptr);
  clockObject_ = object;
  if (object) {
    connect(object, &LabelClockObject::moved, this, [this] {
      sync();
      update();
    });
    connect(object, &QObject::destroyed, this, [this] { setClock(nullptr); });
  }
  // A new clock is a new animation: the state of the old one means nothing on it.
  animation_->changed = nullptr;
  // activeClock() reads clockObject_, so this must come after that member is set.
  animation_ = std::make_unique<ConnectionLabelAnimation>(activeClock());
  animation_->changed = [this] { sync(); };
  emit clockChanged();
  sync();
}

LabelClock& ConnectionLabelItem::activeClock() const {
  if (clockObject_) return clockObject_->clock();
  return SystemLabelClock::shared();
}

QString ConnectionLabelItem::effectPhase() const {
  if (!animation_->effect()) return {};
  // A string_view need not end in a zero byte, so its size is passed along.
  const auto name = phaseName(animation_->effect()->phase);
  return QString::fromLatin1(name.data(), name.size());
}

void ConnectionLabelItem::inputsUpdated() {
  emit inputsChanged();
  // The implicit width comes before sync(): where no width is set from outside, the item's width
  // follows it, and the height computed in sync() must be the one for that width.
  setImplicitWidth(currentFrame().naturalWidth);
  sync();
}

void ConnectionLabelItem::sync() {
  QQuickWindow* w = window();
  foreground_ = w && w->isActive();
  // An item without a window or one that is hidden counts as off screen. A visible item in an
  // inactive window stays on screen, with foreground false.
  if (w && isVisible()) {
    animation_->show({phase_, foreground_, Appearance::instance().reduceMotion()});
  } else if (animation_->onScreen()) {
    animation_->hide();
  }
  // Read after show() or hide(), so that it reflects what they changed.
  const LabelMoment m = animation_->moment();
  // The interval is in seconds: 1/60 s is 16.67 ms and becomes 17. The small subtraction keeps a
  // product that rounding error lifts just above 20 from becoming 21.
  if (m.redrawInterval > 0) {
    // Whole milliseconds, rounded up: never more often than the schedule allows.
    const int ms = static_cast<int>(std::ceil(m.redrawInterval * 1000 - 1e-6));
    // Starting a running timer again would restart its countdown, and frequent syncs could then
    // put off the redraw; it is restarted only for a new interval.
    if (!redraw_.isActive() || redraw_.interval() != ms) redraw_.start(ms);
  } else {
    redraw_.stop();
  }
  setImplicitHeight(currentFrame().height);
  update();
  // Comes last, so that listeners read the new timer state and height.
  emit stateChanged();
}

LabelFrame ConnectionLabelItem::currentFrame() const {
  const LabelMoment m = animation_->moment();
  LabelInput in;
  in.phase = phase_;
  in.actionTitle = actionTitle_;
  in.statusTitle = statusTitle_;
  in.symbol = symbol_;
  in.dark = Appearance::instance().dark();
  in.reduceMotion = Appearance::instance().reduceMotion();
  in.elapsed = m.elapsed;
  in.outgoingTitle = m.outgoingTitle;
  // Before layout the width is 0; 540 stands in so that titles are not wrapped to nothing and the
  // implicit sizes are usable.
  in.width = width() > 0 ? width() : 540;
  return labelFrame(in);
}

// Runs while the GUI thread is blocked for the scene graph's sync: it reads state, changes none.
void ConnectionLabelItem::paint(QPainter* painter) { paintLabelFrame(*painter, currentFrame()); }

void ConnectionLabelItem::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  if (change == ItemSceneChange) {
    // The item may move from one window to another, and the old window must no longer trigger a
    // sync. The window is null when the item leaves a scene.
    disconnect(windowActive_);
    if (data.window) windowActive_ = connect(data.window, &QWindow::activeChanged, this, &ConnectionLabelItem::sync);
    sync();
  } else if (change == ItemVisibleHasChanged) {
    sync();
  }
}

void ConnectionLabelItem::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickPaintedItem::geometryChange(now, before);
  // A narrower label may wrap its titles onto more lines and grow. Changes of height alone are
  // ignored, so setting the implicit height here does not lead to another computation.
  if (now.width() != before.width()) setImplicitHeight(currentFrame().height);
}

void registerLabelTypes() {
  // The static initialiser runs once, so repeated calls do not register the types again.
  static const bool once = [] {
    registerDesignTypes();
    qmlRegisterType<ConnectionLabelItem>(designModule, 1, 0, "ConnectionLabelArtwork");
    qmlRegisterType(QUrl(QStringLiteral("qrc:/neravel/label/ReferenceConnectionLabel.qml")), designModule, 1, 0,
                    "ReferenceConnectionLabel");
    return true;
  }();
  (void)once;
}

}  // namespace nv::ui

namespace nv::ui {

void registerLabelTestTypes() {
  static const bool once = [] {
    registerLabelTypes();
    qmlRegisterType<LabelClockObject>(designModule, 1, 0, "ManualLabelClock");
    return true;
  }();
  (void)once;
}

}  // namespace nv::ui
