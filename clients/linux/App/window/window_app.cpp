/*
 * Starts the graphical application, makes sure of a single window and runs the event loop until it
 * ends. The claim comes first and decides whether this process goes on, asks the running one to
 * raise its window, or goes on without the check. After that the controller feeds the dashboard,
 * the dashboard is handed to the QML window, and raise requests are tied to that window before the
 * loop starts.
 */
#include "clients/linux/App/window/window_app.hpp"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"
#include "clients/linux/App/window/single_instance.hpp"

namespace nv::app {

namespace {

void bringForward(QQuickWindow& window) {
  // show() would leave a minimized window minimized, while showNormal() on the others would undo a
  // maximized state.
  if (window.windowState() & Qt::WindowMinimized) window.showNormal();
  else window.show();
  window.raise();
  window.requestActivate();
}

}  // namespace

int runWindow(int argc, char** argv) {
  // Must exist before claim(), which creates a socket notifier that needs Qt's event dispatcher.
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("neravel"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Neravel VPN"));
  QGuiApplication::setDesktopFileName(QStringLiteral("neravel"));

  // Before anything else of the application: a second start makes no controller.
  SingleInstance instance(SingleInstance::defaultDirectory());
  switch (instance.claim()) {
    case SingleInstance::Claim::first: break;
    case SingleInstance::Claim::running:
      // Five seconds give a first process that is still loading time to reach its event loop,
      // where it answers.
      if (instance.askToRaise(std::chrono::seconds(5))) return 0;
      std::fprintf(stderr, "neravel: another start holds %s but does not answer\n", instance.directory().c_str());
      return 1;
    case SingleInstance::Claim::unusable:
      std::fprintf(stderr, "neravel: %s is not this user's own directory; starting without the one-window check\n",
                   instance.directory().c_str());
      break;
  }

  auto controller = VPNController::make();
  ui::registerDashboardTypes();
  ui::applyApplicationFont(app);
  ui::DashboardView dashboard(controller, {});

  // Declared after the dashboard and so destroyed before it: the QML objects never outlive the
  // object they refer to.
  QQmlApplicationEngine engine;
  // Initial properties take effect only when set before load().
  engine.setInitialProperties({{QStringLiteral("dashboard"), QVariant::fromValue<QObject*>(&dashboard)}});
  engine.load(QUrl(QStringLiteral("qrc:/neravel/dashboard/qml/MainWindow.qml")));
  // A failed load leaves no root objects, and a root that is not a window casts to null; both end
  // in the message below.
  auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) {
    std::fprintf(stderr, "neravel: the window could not be loaded\n");
    return 1;
  }
  // The window is the context object, so the connection ends with it and the captured pointer is
  // not used afterwards.
  QObject::connect(&instance, &SingleInstance::raiseRequested, window, [window] { bringForward(*window); });
  bringForward(*window);
  return app.exec();
}

}  // namespace nv::app
