// Choosing the connection target and the connect attempt.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

void VPNController::cancelConnection() {
  if (connectionTask) connectionTask.cancel();
  resetAutomatic();
  if (manager && manager->connection && int(manager->connection->status()) > int(platform::VPNStatus::disconnected)) {
    requestedStop = true;
    stopTunnel(manager->connection);
  }
}

}  // namespace nv::app
