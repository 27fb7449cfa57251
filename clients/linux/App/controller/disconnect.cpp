// The user's stop: an attempt still being prepared is cancelled; a running tunnel is asked to
// stop, as the application's own stop, and shows disconnecting until the system reports it down.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

// Returns once the stop is asked for; the status sync follows the tunnel down.
tasks::Async<void> VPNController::disconnect() {
  if (connectionTask && busy()) {
    cancelConnection();
    co_return;
  }
  if (busy() || !manager) co_return;
  requestedStop = true;
  if (selection) selection->cancel();
  phase = VPNPhase::disconnecting;
  stopTunnel(manager->connection);
  record("ui_command", {{"phase", "requested"}, {"kind", "disconnect"}});
}

}  // namespace nv::app
