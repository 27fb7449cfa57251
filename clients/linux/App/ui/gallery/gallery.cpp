// The gallery window. With --shots DIR it shows every scene in the light and the dark
// appearance, writes each as DIR/<scene>-<scheme>.png, prints "ready <pid>" and stays open
// (at most a minute) so that a test can look at the running process.
#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool writeShots(QQuickWindow& window, const QString& dir) {
  QDir().mkpath(dir);
  const QStringList scenes = window.property("sceneNames").toStringList();
  for (const QString& scene : scenes) {
    for (const char* scheme : {"light", "dark"}) {
      nv::ui::Appearance::instance().setScheme(QString::fromLatin1(scheme));
      window.setProperty("scene", scene);
      settle();
      QMetaObject::invokeMethod(&window, "prepare");
      settle();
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
  nv::ui::registerDesignTypes();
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
  if (at >= 0 && at + 1 < args.size()) {
    settle();
    if (!writeShots(*window, args[at + 1])) return 1;
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
  }
  return app.exec();
}
