// The application entry: one controller for the process, shown in the one window, or driven
// from JSON lines on standard input with `--headless`.
#include <cstring>

#include <QCoreApplication>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/App/headless/driver.hpp"
#include "clients/linux/App/window/window_app.hpp"

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  if (!headless) return nv::app::runWindow(argc, argv);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("neravel");
  auto controller = nv::app::VPNController::make();
  return nv::app::headless::runHeadless(controller);
}
