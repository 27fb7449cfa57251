// A profile file of the user's own: inspected for the import sheet, prepared through the engine
// and saved as this device's manual profile once this device's old tunnel configurations are
// gone, and removed again.
#include "clients/linux/App/controller/vpn_controller.hpp"

#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"

namespace nv::app {

namespace {

using platform::VPNStatus;

// The journal's word for where a save failed.
const char* stageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProfileIssue& e) {
    switch (e.kind()) {
      case ProfileIssue::Case::certificate: return "certificate";
      case ProfileIssue::Case::endpoint: return "address";
      case ProfileIssue::Case::dns: return "dns";
      case ProfileIssue::Case::storage: return "keystore";
      default: return "core_check";
    }
  } catch (...) {
    return "core_check";
  }
}

}  // namespace

ImportDraft VPNController::beginImport(const Bytes& data) {
  requireEditable();
  record("ui_import", {{"phase", "selected"}, {"kind", "profile"}});
  try {
    return ProfileStore::inspect(data);
  } catch (...) {
    record("ui_import", {{"phase", "failed"}, {"stage", "parse"}});
    throw;
  }
}

tasks::Async<void> VPNController::save(ImportDraft draft, std::string dns, std::optional<Bytes> pem,
                                       std::string dialAddress) {
  auto self = shared_from_this();
  requireEditable();
  if (!session()) throw AccountIssue(AccountIssue::Case::signIn);
  busy = true;
  const UUID started = generation;
  auto fail = [this](std::exception_ptr error) {
    record("ui_import", {{"phase", "failed"}, {"stage", stageOf(error)}});
    busy = false;
    std::rethrow_exception(error);
  };

  std::optional<SavedProfile> prepared;
  try {
    prepared.emplace(ProfileStore::prepare(draft, dns, pem, dialAddress));
  } catch (...) {
    fail(std::current_exception());
  }

  std::exception_ptr removal;
  try {
    co_await removeDirectConfigurations();
  } catch (...) {
    removal = std::current_exception();
  }
  if (removal) fail(removal);

  // A sign-out, sign-in or other account change while the removal ran: nothing is written.
  if (tasks::isCancelled() || generation != started || !session()) fail(std::make_exception_ptr(Cancelled()));

  try {
    store->write(*prepared);
  } catch (...) {
    fail(std::current_exception());
  }
  generation = UUID::random();
  if (!session()) {
    busy = false;
    throw AccountIssue(AccountIssue::Case::signIn);
  }
  resetAutomatic();
  clearSelectionError();

  // The chosen server stays in the session; the manual flag makes the mode imported.
  AccountSession copy = *session();
  copy.manual = true;
  try {
    vault->store(copy);
  } catch (...) {
    busy = false;
    throw;
  }
  session = copy;
  selectedScope.reset();
  profile = *prepared;
  hasManual = true;
  failure = std::nullopt;
  if (phase() == VPNPhase::failed) phase = VPNPhase::disconnected;
  record("ui_profile", {{"phase", "saved"}});
  busy = false;
}

tasks::Async<void> VPNController::remove() {
  auto self = shared_from_this();
  requireEditable();
  busy = true;
  std::exception_ptr error;
  try {
    co_await removeDirectConfigurations();
    // The configurations removed above stay removed.
    if (!session() || !session()->manual) throw ProfileIssue(ProfileIssue::Case::missing);
    store->remove();
    hasManual = false;
    // Without a server the session's mode becomes automatic.
    AccountSession copy = *session();
    copy.manual = false;
    copy.serverID.reset();
    vault->store(copy);
    session = copy;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    busy = false;
    std::rethrow_exception(error);
  }
  generation = UUID::random();
  profile = std::nullopt;
  failure = std::nullopt;
  phase = VPNPhase::disconnected;
  record("ui_profile", {{"phase", "removed"}});
  busy = false;
}

// This device's configurations go, oldest first; the tunnel host's journal lines are pulled
// before any of them does, since they are reached only through a configuration.
tasks::Async<void> VPNController::removeDirectConfigurations() {
  auto self = shared_from_this();
  directKey = DirectTunnelProfile::deviceKey(*store);
  auto hosted = managers;
  auto loadAll = [hosted] { return hosted->loadAll(); };
  auto loading = tasks::offThread(std::move(loadAll), hostCalls());
  std::vector<platform::TunnelProviderManager> all = co_await loading;

  const std::string provider = providerID();
  std::vector<platform::TunnelProviderManager> kept;
  for (auto& m : all)
    if (m.tunnelProvider && m.providerBundleIdentifier == provider &&
        DirectTunnelProfile::belongsToUser(m.providerConfiguration, *directKey))
      kept.push_back(std::move(m));
  all.clear();

  if (!kept.empty()) {
    auto pull = [sync = journalSync] { return sync ? sync() : false; };
    auto pulling = tasks::offThread(std::move(pull));
    co_await pulling;
  }

  for (const auto& m : kept) {
    VPNStatus status = m.connection ? m.connection->status() : VPNStatus::invalid;
    if (status != VPNStatus::invalid && status != VPNStatus::disconnected) throw ProfileIssue(ProfileIssue::Case::busy);
    auto removal = [hosted, m] { hosted->remove(m); };
    auto removing = tasks::offThread(std::move(removal), hostCalls());
    co_await removing;
  }
  manager = std::nullopt;
}

}  // namespace nv::app
