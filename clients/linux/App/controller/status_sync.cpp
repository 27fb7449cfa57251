// The controller keeps its phase in step with the system: every heartbeat tick and every status
// notification of this device's configuration sync the phase with the connection's status, ask
// the running tunnel host for its own report, and notice tunnels the system ended unasked.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {

using platform::VPNStatus;

bool down(VPNStatus s) { return s == VPNStatus::invalid || s == VPNStatus::disconnected; }

}  // namespace

// The hourly account refresh is looked at after the status sync.
void VPNController::tick() {
  syncStatus();
  checkDueRefresh();
}

// The host names the configuration; its connection is the one whose status changed.
void VPNController::statusNotification(const std::string& identifier) {
  if (!manager || !manager->connection || manager->identifier != identifier) return;
  syncStatus();
}

void VPNController::syncStatus() {
  if (!manager || !manager->connection) return;
  auto connection = manager->connection;
  auto previous = lastSystemStatus;
  lastSystemStatus = connection->status();
  auto status = connection->status();
  switch (status) {
    case VPNStatus::invalid:
    case VPNStatus::disconnected: {
      if (busy() || recoveryInProgress) return;
      if (resolvedServerID()) resetAutomatic();
      pendingStatusID.reset();
      lastStatusAt = 0;
      if (phase() != VPNPhase::failed) phase = VPNPhase::disconnected;
      transport = std::nullopt;
      // Only a tunnel that was up and that nobody here asked to stop has a story to tell.
      if (previous && !down(*previous) && !requestedStop) {
        std::weak_ptr<VPNController> weak = weak_from_this();
        // The callbacks hold the connection weakly: it is never released on its own thread.
        std::weak_ptr<platform::TunnelConnection> asked = connection;
        hostCalls().run([weak, connection, asked] {
          connection->fetchLastDisconnectError([weak, asked](std::optional<platform::DisconnectError> error) {
            if (!error) return;
            onMain([weak, asked, error] {
              auto self = weak.lock();
              auto connection = asked.lock();
              if (self && connection) self->lastDisconnectError(connection, error);
            });
          });
        });
      }
      return;
    }
    case VPNStatus::connecting:
      pendingStatusID.reset();
      phase = VPNPhase::connecting;
      transport = std::nullopt;
      return;
    case VPNStatus::connected:
    case VPNStatus::reasserting:
      if (phase() == VPNPhase::disconnecting) return;
      // The system's status alone never makes the phase connected: the host's report does.
      if (phase() == VPNPhase::disconnected || phase() == VPNPhase::failed) phase = VPNPhase::connecting;
      if (status == VPNStatus::reasserting && phase() == VPNPhase::connected) {
        phase = VPNPhase::reconnecting;
        transport = std::nullopt;
      }
      fetchProviderState(connection);
      return;
    case VPNStatus::disconnecting:
      pendingStatusID.reset();
      if (!automaticFailure()) phase = VPNPhase::disconnecting;
      transport = std::nullopt;
      return;
  }
}

}  // namespace nv::app
