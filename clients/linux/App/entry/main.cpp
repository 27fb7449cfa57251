// The application entry: one controller for the process. `--headless` drives it from JSON
// lines on standard input, without a window.
#include <cstdio>
#include <cstring>

#include <QCoreApplication>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/App/headless/driver.hpp"

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  if (!headless) {
    std::fprintf(stderr, "usage: neravel --headless\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("neravel");
  auto controller = nv::app::VPNController::make();
  return nv::app::headless::runHeadless(controller);
}
