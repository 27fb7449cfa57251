// The controller keeps its phase in step with the system: every heartbeat tick and every status
// notification of this device's configuration sync the phase with the connection's status, ask
// the running tunnel host for its own report, and notice tunnels the system ended unasked.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {

using platform::VPNStatus;

constexpr double kStatusTimeout = 5.0;  // seconds of uptime

bool down(VPNStatus s) { return s == VPNStatus::invalid || s == VPNStatus::disconnected; }

const Bytes& statusRequest() {
  static const Bytes request{'s', 't', 'a', 't', 'u', 's', '-', 'v', '1'};
  return request;
}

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

void VPNController::lastDisconnectError(const std::shared_ptr<platform::TunnelConnection>& connection,
                                        const std::optional<platform::DisconnectError>& error) {
  if (!error) return;
  if (!manager || manager->connection != connection) return;
  if (!down(connection->status())) return;
  if (phase() != VPNPhase::disconnected || busy()) return;
  phase = VPNPhase::failed;
  failure = std::string(status_text::deviceStop);
  record("ui_command", {{"phase", "failed"}, {"result", "device"}});
}

void VPNController::fetchProviderState(const std::shared_ptr<platform::TunnelConnection>& connection) {
  double now = uptime();
  if (phase() == VPNPhase::connected && now - lastStatusAt > kStatusTimeout) {
    phase = VPNPhase::reconnecting;
    transport = std::nullopt;
  }
  if (pendingStatusID && now - pendingSince < kStatusTimeout) return;
  auto id = UUID::random();
  pendingStatusID = id;
  pendingSince = now;
  std::weak_ptr<VPNController> weak = weak_from_this();
  std::weak_ptr<platform::TunnelConnection> asked = connection;
  hostCalls().run([weak, id, connection, asked] {
    try {
      connection->sendProviderMessage(statusRequest(), [weak, id, asked](std::optional<Bytes> reply) {
        onMain([weak, id, asked, reply = std::move(reply)] {
          auto self = weak.lock();
          if (!self) return;
          // A connection that is gone cannot be the one held: the reply only ends its request.
          auto connection = asked.lock();
          self->providerReply(id, connection, reply);
        });
      });
    } catch (...) {
      // Unsent: the next heartbeat asks again.
      onMain([weak, id] {
        if (auto self = weak.lock(); self && self->pendingStatusID == id) self->pendingStatusID.reset();
      });
    }
  });
}

void VPNController::providerReply(const UUID& id, const std::shared_ptr<platform::TunnelConnection>& connection,
                                  const std::optional<Bytes>& reply) {
  if (pendingStatusID != id) return;
  pendingStatusID.reset();
  if (!connection || !manager || manager->connection != connection) return;
  if (phase() == VPNPhase::disconnecting) return;
  auto status = connection->status();
  if (status != VPNStatus::connected && status != VPNStatus::reasserting) return;
  if (!reply) return;
  std::optional<TunnelStatus> report;
  try {
    report = TunnelStatus::decode(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  } catch (...) {
    return;
  }
  lastStatusAt = uptime();
  // While the system reasserts, an "online" report is older than what the system knows.
  if (status == VPNStatus::reasserting && report->phase == "online") return;
  applyProviderStatus(*report);
}

void VPNController::applyProviderStatus(const TunnelStatus& status) {
  if (retryRequestID && status.requestID == retryRequestID) return;
  retryRequestID.reset();
  if (status.phase == "online") {
    if (selection) {
      selection->cancel();
      selection = nullptr;
    }
    phase = VPNPhase::connected;
    failure = std::nullopt;
    if (status.transport == "h2" || status.transport == "h3") transport = status.transport;
    else transport = std::nullopt;
    ping = status.ping ? *status.ping : TunnelPing::unavailable();
    return;
  }
  transport = std::nullopt;
  if (status.phase == "blocked") {
    const char* text = status.httpStatus == 429   ? status_text::connectionLimit
                       : status.httpStatus == 409 ? status_text::connectionConflict
                                                  : status_text::exitPaused;
    phase = VPNPhase::blocked;
    failure = std::string(text);
    return;
  }
  if (status.phase == "dialing") {
    phase = VPNPhase::connecting;
    return;
  }
  phase = VPNPhase::reconnecting;
}

}  // namespace nv::app
