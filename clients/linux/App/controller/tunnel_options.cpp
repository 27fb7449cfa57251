// What a tunnel start hands to the tunnel host: the start options with the sealed profile, the
// host's identifier, and what happens when the host waits for the user's approval.
#include "clients/linux/App/controller/vpn_controller.hpp"

#include <QPointer>


#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"

namespace nv::app {

std::string VPNController::providerID() const {
  std::string bundle = bundleIdentifier && !bundleIdentifier->empty() ? *bundleIdentifier : ProfileStore::kBundle;
  return bundle + ".PacketTunnel";
}

platform::StartOptions VPNController::tunnelOptions(const SavedProfile& started) {
  platform::StartOptions options;
  options[TunnelStatus::accountStart] = true;
  if (selectedScope) options[TunnelStatus::paidScope] = *selectedScope;
  std::optional<Bytes> binding;
  if (automatic()) {
    auto server = selectedServer();
    if (!server || !selectedScope || !server->allows(started)) throw AccountIssue(AccountIssue::Case::noAutomaticServer);
    auto stored = vault->paid(*selectedScope);
    if (!stored || stored->envelope() != started.envelope()) throw AccountIssue(AccountIssue::Case::noAutomaticServer);
    AutomaticBinding b;
    b.id = server->id;
    b.name = server->name;
    b.fingerprint.assign(started.keyFingerprint().begin(), started.keyFingerprint().end());
    b.index = selection ? selection->checkPath() : 0;
    b.hasReserve = selection && !selection->ready().empty();
    binding = b.json();
    options[TunnelStatus::automatic] = *binding;
  }
  auto owner = journal::DirectJournal::ownerToken(*store);
  auto key = DirectTunnelProfile::deviceKey(*store);
  // Sealed values win over plain ones of the same key.
  for (auto& [name, value] : DirectTunnelProfile::seal(started, owner, key, binding, selectedScope))
    options[name] = std::move(value);
  return options;
}

// The user is to allow the tunnel host: say so, and show where, unless the wait ended meanwhile.
std::function<void()> VPNController::extensionApproval() {
  QPointer<VPNController> weak(this);
  return [weak] {
    if (weak) weak->awaitingExtensionApproval = true;
    if (weak && weak->awaitingExtensionApproval()) weak->openExtensionSettings();
  };
}

}  // namespace nv::app
