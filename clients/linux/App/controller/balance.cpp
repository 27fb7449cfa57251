// The account's money and subscription: the balance refresh with its zero-balance rule, the
// subscription refresh that drops what belonged to a former subscription, and a denied
// subscription. A reply changes state only while it is the newest of its kind and belongs to the
// same session; every other ends its operation with the cancellation error.
#include "clients/linux/App/account/account_tasks.hpp"
#include "clients/linux/App/controller/issues.hpp"
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

tasks::Async<void> VPNController::refreshBalance() {
  auto self = shared_from_this();
  if (!session()) throw AccountIssue(AccountIssue::Case::signIn);
  const std::string token = session()->token;
  const auto ticket = replies.ticket(AccountReplies::Resource::balance());
  std::optional<SiteAccount> reply;
  std::exception_ptr error;
  try {
    auto call = accountCall([api = api, token](ContextPtr ctx) { return api->account(std::move(ctx), token); });
    reply = co_await call;
  } catch (...) {
    error = std::current_exception();
  }
  if (reply) {
    if (!session() || session()->token != token) throw Cancelled();
    replies.apply(ticket);
    if (reply->main_user_id == session()->userID) {
      accept(*reply);
      co_return;
    }
    // The portal now reports another user for this token.
    signOut(false);
    throw AccountIssue(AccountIssue::Case::signIn);
  }
  if (issues::http(error, 401)) {
    replies.apply(ticket);
    if (!session() || session()->token != token) throw Cancelled();
    signOut(false);
    throw AccountIssue(AccountIssue::Case::signIn);
  }
  std::rethrow_exception(error);
}

void VPNController::accept(const SiteAccount& siteAccount) {
  account = siteAccount;
  accountMessage = std::nullopt;
  const bool empty = siteAccount.balance < 1;
  if (empty) {
    catalogWarning = std::nullopt;
    replies.startGeneration();
    catalogTicket.reset();
    stopForAccount();
    selectedScope.reset();
    servers = std::vector<PaidServer>();
    profile = std::nullopt;
    accountMessage = AccountIssue(AccountIssue::Case::balance).errorDescription();
  }
  if (session()) {
    AccountSession changed = *session();
    if (changed.cachedAccount == siteAccount && (!empty || !changed.cachedServers)) {
      if (!empty) return;
    } else {
      changed.cachedAccount = siteAccount;
      if (empty) changed.cachedServers.reset();
      vault->store(changed);
      session = changed;
    }
  }
  if (empty) vault->clearPaid();
}

tasks::Async<UUID> VPNController::refreshSubscription() {
  auto self = shared_from_this();
  if (!session()) throw AccountIssue(AccountIssue::Case::signIn);
  const std::string token = session()->token;
  const UUID gen = generation;
  const auto ticket = replies.ticket(AccountReplies::Resource::subscription());
  std::optional<UUID> reply;
  std::exception_ptr error;
  try {
    auto call = accountCall([api = api, token](ContextPtr ctx) { return api->subscriptionID(std::move(ctx), token); });
    reply = co_await call;
  } catch (...) {
    error = std::current_exception();
  }
  if (reply) {
    if (tasks::isCancelled() || generation != gen || !session()) throw Cancelled();
    replies.apply(ticket);
    if (!session() || session()->token != token) throw Cancelled();
    if (session()->subscriptionID == *reply) co_return *reply;
    // Another subscription, or the first one the session learns: what belonged to the former goes.
    const bool hadSubscription = session()->subscriptionID.has_value();
    const bool manual = session()->manual;
    replies.startGeneration();
    catalogTicket.reset();
    servers = std::vector<PaidServer>();
    selectedScope.reset();
    if (!manual) profile = std::nullopt;
    if (hadSubscription) stopForAccount();
    vault->clearPaid();
    AccountSession changed = *session();
    changed.subscriptionID = *reply;
    changed.catalogWarningAcknowledged.reset();
    catalogWarning = std::nullopt;
    changed.cachedServers.reset();
    changed.rejectedKeys.reset();
    vault->store(changed);
    session = changed;
    co_return *reply;
  }
  if (issues::http(error, 401)) {
    if (tasks::isCancelled()) throw Cancelled();
    // The token is not compared here: the account generation tells a new sign-in.
    if (generation == gen && session()) {
      replies.apply(ticket);
      signOut(false);
      throw AccountIssue(AccountIssue::Case::signIn);
    }
    throw Cancelled();
  }
  std::rethrow_exception(error);
}

void VPNController::denySubscription() {
  replies.startGeneration();
  catalogTicket.reset();
  catalogWarning = std::nullopt;
  servers = std::vector<PaidServer>();
  stopForAccount();
  selectedScope.reset();
  profile = std::nullopt;
  if (!session()) return;
  AccountSession changed = *session();
  changed.subscriptionDenied = true;
  changed.catalogWarningAcknowledged.reset();
  changed.cachedServers.reset();
  vault->store(changed);
  session = changed;
}

}  // namespace nv::app
