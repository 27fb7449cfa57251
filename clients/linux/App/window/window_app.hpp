// The application with its one window: the controller made once with its defaults, the
// dashboard, and the window loaded from the resources. A second start raises the first one's
// window and exits. Nothing runs at quit: a tunnel that is up stays up.
#pragma once

namespace nv::app {

int runWindow(int argc, char** argv);

}  // namespace nv::app
