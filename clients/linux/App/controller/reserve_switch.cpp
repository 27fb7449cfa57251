// In automatic mode the race's other passing servers wait as reserves. When the tunnel host says
// the exit refused and it may move on, the next reserve becomes the target and its start
// options go to the host as the retry message; the host restarts on it and answers "ok". When
// nothing can be tried, the automatic attempt ends.
#include "clients/linux/App/controller/vpn_controller.hpp"

#include "clients/linux/Shared/profiles/start_options.hpp"

namespace nv::app {

namespace {

std::string noAutomaticServer() { return AccountIssue(AccountIssue::Case::noAutomaticServer).errorDescription(); }

bool isOK(const std::optional<Bytes>& reply) { return reply && reply->size() == 2 && (*reply)[0] == 'o' && (*reply)[1] == 'k'; }

}  // namespace

bool VPNController::retryAutomatic(UUID requestID) {
  if (!selection || !manager || !manager->connection || requestedStop || busy() || !automatic() ||
      selection->invalidated())
    return false;
  auto race = selection;
  auto connection = manager->connection;
  for (;;) {
    auto reserve = race->nextReserve();
    // Nothing ready yet: the host asks again with the same request while the race still runs.
    if (!reserve) return race->collecting();
    Bytes message;
    try {
      resolve(*reserve);
      auto options = tunnelOptions(reserve->profile);
      options[TunnelStatus::retry] = requestID.upper();
      message = encodeOptions(options);
    } catch (...) {
      // This reserve cannot be used; the next may.
      continue;
    }
    retryRequestID = requestID;
    std::weak_ptr<VPNController> weak = weak_from_this();
    // The callbacks hold the connection and the race weakly: neither goes on another thread.
    std::weak_ptr<platform::TunnelConnection> asked = connection;
    std::weak_ptr<AutomaticSelection> sentRace = race;
    hostCalls().run([weak, asked, sentRace, requestID, connection, message = std::move(message)]() mutable {
      auto back = [weak, asked, sentRace, requestID](std::optional<Bytes> reply) {
        onMain([weak, asked, sentRace, requestID, reply = std::move(reply)] {
          if (auto self = weak.lock()) self->retryReply(requestID, asked.lock(), sentRace.lock(), reply);
        });
      };
      try {
        connection->sendProviderMessage(std::move(message), back);
      } catch (...) {
        // Unsent is answered as nothing.
        back(std::nullopt);
      }
    });
    return true;
  }
}

void VPNController::retryReply(const UUID& requestID, const std::shared_ptr<platform::TunnelConnection>& connection,
                               const std::shared_ptr<AutomaticSelection>& race, const std::optional<Bytes>& reply) {
  if (retryRequestID != requestID) return;
  if (!connection || !manager || manager->connection != connection || requestedStop) return;
  if (!race || selection != race) return;
  if (isOK(reply)) return;
  failAutomatic(noAutomaticServer());
}

void VPNController::failAutomatic(std::string message) {
  // The coming stop is ours: no disconnect error is asked for.
  requestedStop = true;
  resetAutomatic();
  pendingStatusID.reset();
  automaticFailure = true;
  phase = VPNPhase::failed;
  failure = std::move(message);
  if (manager) stopTunnel(manager->connection);
}

}  // namespace nv::app
