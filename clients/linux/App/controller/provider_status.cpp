// While a tunnel runs the controller learns what the tunnel host is doing only by asking it:
// "status-v1" once a heartbeat at most, the TunnelStatus reply turned into the phase, the
// transport, the ping and the failure text. In automatic mode a report may also move the
// target to the server the host uses, switch to a reserve, end the automatic attempt, or start
// the one rejected-key recovery of an attempt. Also here: the handler of the error with which
// the system ended a tunnel nobody here asked to stop.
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

std::string noAutomaticServer() { return AccountIssue(AccountIssue::Case::noAutomaticServer).errorDescription(); }

}  // namespace

void VPNController::fetchProviderState(const std::shared_ptr<platform::TunnelConnection>& connection) {
  double now = uptime();
  // A silent host: checked even while a request is in flight.
  if (phase() == VPNPhase::connected && now - lastStatusAt > kStatusTimeout) {
    phase = VPNPhase::reconnecting;
    transport = std::nullopt;
  }
  if (pendingStatusID && now - pendingSince < kStatusTimeout) return;
  // An older request is abandoned here: its late reply no longer matches.
  auto id = UUID::random();
  pendingStatusID = id;
  pendingSince = now;
  std::weak_ptr<VPNController> weak = weak_from_this();
  // The callbacks hold the connection weakly: it is never released on its own thread.
  std::weak_ptr<platform::TunnelConnection> asked = connection;
  hostCalls().run([weak, id, connection, asked] {
    try {
      connection->sendProviderMessage(statusRequest(), [weak, id, asked](std::optional<Bytes> reply) {
        onMain([weak, id, asked, reply = std::move(reply)] {
          auto self = weak.lock();
          if (!self) return;
          // A connection that is gone cannot be the one held: the reply only ends its request.
          self->providerReply(id, asked.lock(), reply);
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
  // Reports that still carry the reserve request answered already.
  if (retryRequestID && status.requestID == retryRequestID) return;
  retryRequestID.reset();

  // Automatic mode follows the server the host uses, if the catalogue still lets it race.
  if (automatic() && status.resolvedID && status.resolvedID != resolvedServerID()) {
    bool listed = false;
    for (const auto& s : servers())
      if (s.id == *status.resolvedID && s.eligible()) {
        listed = true;
        break;
      }
    if (!listed) {
      stopForAccount();
      return;
    }
    resolvedServerID = *status.resolvedID;
    try {
      loadSelectedProfile();
    } catch (...) {
      stopForAccount();
      return;
    }
    if (!profile()) {
      stopForAccount();
      return;
    }
  }

  if (status.phase == "online") {
    if (selection) selection->cancel();
    selection = nullptr;
    phase = VPNPhase::connected;
    failure = std::nullopt;
    if (status.transport == "h2" || status.transport == "h3") transport = status.transport;
    else transport = std::nullopt;
    ping = status.ping.value_or(TunnelPing::unavailable());
    return;
  }
  transport = std::nullopt;

  if (status.phase == "blocked") {
    if (status.httpStatus == 429 || status.httpStatus == 409) {
      std::string text = status.httpStatus == 429 ? status_text::connectionLimit : status_text::connectionConflict;
      if (automatic()) {
        failAutomatic(std::move(text));
      } else {
        phase = VPNPhase::blocked;
        failure = std::move(text);
      }
      return;
    }
    if (automatic() && status.canTryNext == true && status.requestID) {
      if (retryAutomatic(*status.requestID)) phase = VPNPhase::connecting;
      else failAutomatic(noAutomaticServer());
      return;
    }
    if (status.keyRejected == true) {
      // One recovery per attempt: the flag is set before the task starts.
      if (selectedScope && !recoveryUsed && !busy() && !requestedStop) {
        recoveryUsed = true;
        tasks::spawn(recoverRejectedKey());
      }
      phase = VPNPhase::blocked;
      failure = std::string(status_text::exitPaused);
      return;
    }
    if (automatic()) {
      failAutomatic(noAutomaticServer());
      return;
    }
    phase = VPNPhase::blocked;
    failure = std::string(status_text::exitPaused);
    return;
  }

  if (status.phase == "dialing") {
    phase = VPNPhase::connecting;
    return;
  }
  phase = VPNPhase::reconnecting;
}

void VPNController::lastDisconnectError(const std::shared_ptr<platform::TunnelConnection>& connection,
                                        const std::optional<platform::DisconnectError>& error) {
  if (!error) return;
  if (!manager || manager->connection != connection) return;
  if (!down(connection->status())) return;
  // A new attempt began meanwhile: the late error is not its failure.
  if (phase() != VPNPhase::disconnected || busy()) return;
  phase = VPNPhase::failed;
  failure = std::string(status_text::deviceStop);
  record("ui_command", {{"phase", "failed"}, {"result", "device"}});
}

}  // namespace nv::app
