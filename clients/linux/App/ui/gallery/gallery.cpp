// The gallery window. With --shots DIR it shows every scene in the light and the dark
// appearance, writes each as DIR/<scene>-<scheme>.png, prints "ready <pid>" and stays open
// (at most a minute) so that a test can look at the running process.
#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"
#include "clients/linux/App/ui/label/connection_frame.hpp"
#include "clients/linux/App/ui/label/connection_label_item.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {

// One frame of the connection label at a given moment, for the strips of frames.
class LabelStill : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString phase MEMBER phase_ NOTIFY changed)
  Q_PROPERTY(QString actionTitle MEMBER actionTitle_ NOTIFY changed)
  Q_PROPERTY(QString statusTitle MEMBER statusTitle_ NOTIFY changed)
  Q_PROPERTY(QString symbol MEMBER symbol_ NOTIFY changed)
  Q_PROPERTY(double elapsed MEMBER elapsed_ NOTIFY changed)  // negative: the resting look
  Q_PROPERTY(QString outgoingTitle MEMBER outgoing_ NOTIFY changed)
  Q_PROPERTY(bool reduceMotion MEMBER reduceMotion_ NOTIFY changed)

 public:
  // The properties share one changed signal, so setting any of them from QML measures and paints
  // the still anew. A new width counts too, since the titles wrap to it, and so does a change of
  // appearance, which input() reads afresh.
  explicit LabelStill(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) {
    connect(this, &LabelStill::changed, this, &LabelStill::refresh);
    connect(this, &QQuickItem::widthChanged, this, &LabelStill::refresh);
    connect(&nv::ui::Appearance::instance(), &nv::ui::Appearance::darkChanged, this, &LabelStill::refresh);
  }
  void paint(QPainter* painter) override { nv::ui::paintLabelFrame(*painter, nv::ui::labelFrame(input())); }

 signals:
  void changed();

 private:
  // The QML values stand in for optionals: an unknown phase name becomes disconnected, and a
  // negative elapsed or an empty outgoing title leaves its field unset. Before layout has given
  // the item a width, 540 is used so that a height can already be worked out.
  nv::ui::LabelInput input() const {
    nv::ui::LabelInput in;
    in.phase = nv::ui::phaseFromName(phase_.toStdString()).value_or(nv::ui::VPNPhase::disconnected);
    in.actionTitle = actionTitle_;
    in.statusTitle = statusTitle_;
    in.symbol = symbol_;
    in.dark = nv::ui::Appearance::instance().dark();
    in.reduceMotion = reduceMotion_;
    if (elapsed_ >= 0) in.elapsed = elapsed_;
    if (!outgoing_.isEmpty()) in.outgoingTitle = outgoing_;
    in.width = width() > 0 ? width() : 540;
    return in;
  }
  // Only the height is set here, and only the width is listened to, so layout doesn't run in a
  // circle.
  void refresh() {
    setImplicitHeight(nv::ui::labelFrame(input()).height);
    update();
  }

  QString phase_ = QStringLiteral("disconnected");
  QString actionTitle_, statusTitle_, symbol_, outgoing_;
  double elapsed_ = -1;
  bool reduceMotion_ = false;
};

// Several short passes, not one: handling an event can post others, such as a layout or a repaint,
// which a later pass picks up. Each pass takes new events for at most 20 ms and returns early when
// none are left.
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Stops at the first picture that can't be written; main then exits with 1 and prints no ready
// line.
bool writeShots(QQuickWindow& window, const QString& dir) {
  QDir().mkpath(dir);
  const QStringList scenes = window.property("sceneNames").toStringList();
  for (const QString& scene : scenes) {
    for (const char* scheme : {"light", "dark"}) {
      nv::ui::Appearance::instance().setScheme(QString::fromLatin1(scheme));
      window.setProperty("scene", scene);
      settle();
      // The scene is given time to appear before prepare is called on it, and what prepare changes
      // is given time to land before shotHeight is read and the window grabbed.
      QMetaObject::invokeMethod(&window, "prepare");
      settle();
      // shotHeight is in logical pixels and the grabbed image in device pixels, hence the ratio;
      // rounding up keeps a last partial row, so 300.4 at a ratio of 2 gives 601.
      const int height = static_cast<int>(std::ceil(window.property("shotHeight").toReal() * window.devicePixelRatio()));
      const QImage shot = window.grabWindow().copy(0, 0, window.width() * window.devicePixelRatio(), height);
      const QString path = QStringLiteral("%1/%2-%3.png").arg(dir, scene, QLatin1String(scheme));
      if (shot.isNull() || !shot.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  nv::ui::registerLabelTestTypes();
  // The type has to be registered before the engine loads the QML that may import it.
  qmlRegisterType<LabelStill>("Neravel.Gallery", 1, 0, "LabelStill");
  nv::ui::applyApplicationFont(app);

  QQmlApplicationEngine engine;
  engine.load(QUrl(QStringLiteral("qrc:/gallery/Gallery.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;
  window->show();
  window->requestActivate();

  const QStringList args = app.arguments();
  const qsizetype at = args.indexOf(QStringLiteral("--shots"));
  // A --shots with no directory after it is ignored, and the gallery opens as it does without
  // arguments.
  if (at >= 0 && at + 1 < args.size()) {
    settle();
    if (!writeShots(*window, args[at + 1])) return 1;
    // Printed only once every picture is on disk. The flush matters when stdout is a file or a
    // pipe: the line would otherwise sit in the buffer while the event loop runs, and a waiting
    // reader wouldn't see it.
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
  }
  return app.exec();
}

#include "gallery.moc"
