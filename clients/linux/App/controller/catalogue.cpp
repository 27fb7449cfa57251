// The subscription's server catalogue: loaded, published, cached in the session, checked against
// the server a connect would use, and optionally followed by a warm-up of its paid profiles.
#include "clients/linux/App/account/account_tasks.hpp"
#include "clients/linux/App/controller/issues.hpp"
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {

// The background warm-up of one catalogue; it clears profileWarmup only while that is still its own.
tasks::Async<void> warmInBackground(std::shared_ptr<VPNController> c, int64_t ticket, std::vector<PaidServer> list,
                                    UUID subscription, UUID start, std::string token) {
  // refreshCatalogue spawns this coroutine and does not await it, so a failure is caught here and
  // can reach the user only through accountMessage.
  std::exception_ptr error;
  try {
    auto warming = c->warmProfiles(list, subscription, start, ticket);
    co_await warming;
  } catch (...) {
    error = std::current_exception();
  }
  // Cancellation stays silent, since a newer refresh cancels the earlier warm-up. The token and
  // catalogTicket tests keep a late failure of a former account or catalogue off the screen.
  if (error && !issues::cancellation(error) && c->session() && c->session()->token == token &&
      c->catalogTicket == ticket)
    c->accountMessage = issues::message(error);
  if (c->profileWarmup() && c->profileWarmup()->ticket == ticket) c->profileWarmup = std::nullopt;
}

// The warning for a missing catalogue: whether this device still holds a usable profile.
CatalogWarning missingCatalogue(VPNController& c, const UUID& subscription) {
  // The session is dereferenced untested, so the caller must have checked it after its last
  // suspension, as refreshCatalogue does.
  const AccountSession& s = *c.session();
  // Denial is tested first and outweighs even a manual profile on the device.
  if (s.subscriptionDenied.value_or(false)) return CatalogWarning::withoutProfiles;
  if (c.hasManual()) return CatalogWarning::withProfiles;
  for (const auto& server : c.servers()) {
    std::optional<SavedProfile> stored;
    try {
      // A read that throws counts as no stored profile, and the search goes on with the next
      // server.
      stored = c.vault->paid(s.scope(server.id, subscription));
    } catch (...) {
    }
    if (!stored) continue;
    // A profile whose key the exit refused does not count.
    if (s.rejectedKeys) {
      auto it = s.rejectedKeys->find(server.id);
      if (it != s.rejectedKeys->end() && std::equal(it->second.begin(), it->second.end(), stored->keyFingerprint().begin(),
                                                     stored->keyFingerprint().end()))
        continue;
    }
    return CatalogWarning::withProfiles;
  }
  return CatalogWarning::withoutProfiles;
}

}  // namespace

tasks::Async<void> VPNController::refreshCatalogue(std::optional<UUID> skipping, bool warmInBackgroundFlag,
                                                   bool preload) {
  auto self = shared_from_this();
  if (!session()) co_return;
  // A missing account or an empty balance ends the refresh without an error, so a caller has to
  // look at the session and servers afterwards to learn whether anything was loaded.
  if (!account() || account()->balance <= 0) co_return;
  auto manualProfile = vault->manual();
  hasManual = manualProfile.has_value();
  if (session()->manual) profile = manualProfile;
  // Taken before the first suspension, so that an account change during either request shows as a
  // mismatch later.
  const UUID start = generation;

  auto subscriptionRefresh = refreshSubscription();
  const UUID subscription = co_await subscriptionRefresh;
  if (!session() || session()->subscriptionID != subscription || !account() || account()->balance <= 0)
    throw Cancelled();
  // The ticket is drawn only now because refreshSubscription may start a new reply generation,
  // which would make an earlier ticket stale.
  const auto ticket = replies.ticket(AccountReplies::Resource::catalogue());
  std::optional<std::vector<PaidServer>> list;
  std::exception_ptr error;
  try {
    auto call = accountCall([api = api, subscription](ContextPtr ctx) { return api->servers(std::move(ctx), subscription); });
    std::vector<PaidServer> reply = co_await call;
    // prepareConnection passes the server that the service reported as not found. With servers 1,
    // 2 and 3 in the reply and 2 skipped, only 1 and 3 are published and cached.
    if (skipping) std::erase_if(reply, [&](const PaidServer& s) { return s.id == *skipping; });
    if (tasks::isCancelled() || generation != start || !session()) throw Cancelled();
    replies.apply(ticket);
    list = std::move(reply);
  } catch (...) {
    // A handler cannot contain co_await, so the error is kept and handled below, where the balance
    // refresh has to be awaited.
    error = std::current_exception();
  }

  if (error) {
    if (tasks::isCancelled() || generation != start || !session()) throw Cancelled();
    auto issue = issues::account(error);
    if (issue && issue->kind() == AccountIssue::Case::catalogNotFound) {
      // The ticket is tested, not recorded.
      AccountReplies probe = replies;
      // A stale ticket throws Cancelled here, before the warning or the message is set. The copy
      // is then dropped, so the controller's own record of applied tickets stays as it was.
      probe.apply(ticket);
      const auto& s = *session();
      if (s.subscriptionID == subscription && !s.catalogWarningAcknowledged.value_or(false) && !catalogWarning())
        catalogWarning = missingCatalogue(*this, subscription);
      accountMessage = issue->errorDescription();
      std::rethrow_exception(error);
    }
    if (issues::http(error, 404, "subscription_unavailable")) {
      // This must precede denySubscription, which starts a new generation and would turn this
      // ticket stale. A stale denial ends here and wipes nothing.
      replies.apply(ticket);
      denySubscription();
      // If the balance refresh throws, its error replaces the 404; otherwise the 404 is rethrown
      // below.
      auto balance = refreshBalance();
      co_await balance;
    }
    std::rethrow_exception(error);
  }

  if (!session() || session()->subscriptionID != subscription) throw AccountIssue(AccountIssue::Case::server);
  // The server a connect would use must still be offered (and, in automatic mode, eligible).
  if (auto target = targetID(); target && !session()->manual) {
    const PaidServer* match = nullptr;
    for (const auto& s : *list)
      if (s.id == *target) {
        match = &s;
        break;
      }
    // A fixed server only has to be in the list, while an automatic one must also be eligible. A
    // listed but ineligible server therefore stops the tunnel in automatic mode, yet keeps its
    // stored profile.
    bool acceptable = match && (session()->selectionMode() != AccountSession::SelectionMode::automatic || match->eligible());
    if (!acceptable) {
      std::string scope = session()->scope(*target, subscription);
      stopForAccount();
      if (!match) vault->discardPaid(scope);
      accountMessage = AccountIssue(AccountIssue::Case::server).errorDescription();
    }
  }
  AccountSession changed = *session();
  changed.subscriptionDenied = false;
  changed.catalogWarningAcknowledged.reset();
  changed.cachedServers = *list;
  // Storing comes before publishing: if the vault throws, session, servers and catalogTicket keep
  // their former values.
  vault->store(changed);
  session = changed;
  catalogWarning = std::nullopt;
  // While this is set, prepareConnection does not load the catalogue again, and a background
  // warm-up compares it with its own ticket.
  catalogTicket = ticket.number;
  servers = *list;
  loadSelectedProfile();

  if (!preload) co_return;
  if (!warmInBackgroundFlag) {
    // Awaited here, a warm-up failure reaches the caller as an exception, although the catalogue
    // is already stored and published.
    auto warming = warmProfiles(*list, subscription, start, ticket.number);
    co_await warming;
    co_return;
  }
  if (profileWarmup()) profileWarmup()->task.cancel();
  auto task = tasks::spawn(warmInBackground(self, ticket.number, *list, subscription, start, changed.token));
  profileWarmup = ProfileWarmup{ticket.number, task};
}

}  // namespace nv::app
