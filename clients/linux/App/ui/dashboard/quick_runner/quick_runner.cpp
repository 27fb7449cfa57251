/*
 * Hosts a Qt Quick Test run on its own X server and in its own folder. runQuickTests starts the
 * server, points the environment at the folder and hands a Setup object to Qt, which calls its
 * slots by name as the application and the QML engines appear. The rig is thus built in
 * applicationAvailable, given to QML in qmlEngineAvailable and dropped in cleanupTestCase.
 */
#include "clients/linux/App/ui/dashboard/quick_runner/quick_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"
#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"
#include "clients/linux/App/window/x_display.hpp"

namespace nv::ui::testing {

namespace fs = std::filesystem;

bool saveWindowShot(QQuickItem* item, const QString& dir, const QString& name) {
  if (!item || !item->window()) return false;
  QDir().mkpath(dir);
  const QString scheme = nv::ui::Appearance::instance().dark() ? QStringLiteral("dark") : QStringLiteral("light");
  return item->window()->grabWindow().save(QStringLiteral("%1/%2-%3.png").arg(dir, name, scheme));
}

fs::path quickWorkDir(const char* name) {
  // The static is filled by the first call, so later calls return that folder whatever name they
  // pass. For "sheets" in process 4242 it ends in nv-sheets-quick-4242; the pid keeps parallel
  // runs apart.
  static const fs::path dir = [name] {
    auto p = fs::temp_directory_path() / (std::string("nv-") + name + "-quick-" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

namespace {

class Setup : public QObject {
  Q_OBJECT
 public:
  explicit Setup(std::function<std::unique_ptr<QObject>()> makeRig) : makeRig_(std::move(makeRig)) {}

 public slots:
  void applicationAvailable() {
    registerDashboardTypes();
    applyApplicationFont(*qGuiApp);
    Appearance::instance().setScheme(QStringLiteral("light"));
    rig_ = makeRig_();
  }
  void qmlEngineAvailable(QQmlEngine* engine) { engine->rootContext()->setContextProperty(QStringLiteral("rig"), rig_.get()); }
  // The Setup object outlives the application, which exists only inside
  // quick_test_main_with_setup, so the rig must go here; left to the destructor it would outlast
  // the application.
  void cleanupTestCase() { rig_.reset(); }

 private:
  std::function<std::unique_ptr<QObject>()> makeRig_;
  std::unique_ptr<QObject> rig_;
};

}  // namespace

int runQuickTests(int argc, char** argv, const char* suite, const fs::path& work,
                  std::function<std::unique_ptr<QObject>()> makeRig, std::function<void()> prepare) {
  int status = 1;
  {
    app::testing::Xvfb x(work);
    if (!x.ok()) {
      std::fprintf(stderr, "Xvfb did not start: %s\n", x.log().c_str());
      return 1;
    }
    fs::create_directories(work / "run");
    ::chmod((work / "run").c_str(), 0700);
    // Qt reads the display and platform settings when the application is made, so they must be in
    // place before the tests start.
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    setenv("HOME", work.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    setenv("NERAVEL_CONFIG", (work / "neravel.conf").c_str(), 1);
    if (prepare) prepare();
    Setup setup(std::move(makeRig));
    status = quick_test_main_with_setup(argc, argv, suite, nullptr, &setup);
  }
  // The block above has ended, so Xvfb is gone before its folder is removed.
  fs::remove_all(work);
  return status;
}

}  // namespace nv::ui::testing

#include "quick_runner.moc"
