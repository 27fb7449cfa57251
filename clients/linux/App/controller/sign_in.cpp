// Signing in with an e-mail address or a Telegram ID and a one-time code.
#include "clients/linux/App/account/account_tasks.hpp"
#include "clients/linux/App/controller/issues.hpp"
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {
// Counted on the wall clock from the moment of sign-in; tick() notices later that the hour is
// over.
constexpr auto kRefreshInterval = std::chrono::seconds(3600);
}  // namespace

tasks::Async<AccountChallenge> VPNController::requestCode(std::string identity, bool telegram) {
  // Kept in the coroutine frame, this pointer holds the controller alive while the call is
  // awaited.
  auto self = shared_from_this();
  auto call = accountCall([api = api, identity, telegram](ContextPtr ctx) {
    return api->challenge(std::move(ctx), identity, telegram);
  });
  AccountChallenge challenge = co_await call;
  co_return challenge;
}

// Runs in two stages. Code, token and account come first, and an error there is rethrown to the
// caller; the catalogue comes second, and its error ends up only in accountMessage.
tasks::Async<void> VPNController::signIn(AccountChallenge challenge, std::string code) {
  auto self = shared_from_this();
  if (busy() || session()) throw ProfileIssue(ProfileIssue::Case::busy);
  // Set before the first co_await, so a second signIn started during the wait is refused above.
  // Both ways out below clear it.
  busy = true;
  std::exception_ptr error;
  try {
    auto exchanging = accountCall([api = api, challenge, code](ContextPtr ctx) {
      return api->exchange(std::move(ctx), challenge, code);
    });
    std::string token = co_await exchanging;
    auto reading = accountCall([api = api, token](ContextPtr ctx) { return api->account(std::move(ctx), token); });
    SiteAccount siteAccount = co_await reading;
    // Last place where a cancellation stops the sign-in: from here to the end of the block nothing
    // is awaited.
    tasks::checkCancellation();

    AccountSession fresh;
    fresh.token = token;
    fresh.userID = siteAccount.main_user_id;
    // The e-mail address wins over the typed identity. Without one, a Telegram challenge for 12345
    // is labelled "Telegram 12345".
    if (siteAccount.email) fresh.label = *siteAccount.email;
    else if (challenge.telegram) fresh.label = "Telegram " + challenge.identity;
    else fresh.label = challenge.identity;
    fresh.manual = false;
    fresh.audience = api->audience();
    vault->clearAccount();
    vault->store(fresh);
    session = fresh;
    generation = UUID::random();
    replies.startGeneration();
    nextAccountRefresh = clocks.wall() + kRefreshInterval;
    loadedSession = true;
    accept(siteAccount);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    busy = false;
    std::rethrow_exception(error);
  }
  // The sign-in has succeeded whatever the first catalogue does; a cancellation is not shown.
  std::exception_ptr catalogueError;
  try {
    auto catalogue = refreshCatalogue(std::nullopt, true, true);
    co_await catalogue;
  } catch (...) {
    catalogueError = std::current_exception();
  }
  if (catalogueError && !issues::cancellation(catalogueError)) accountMessage = issues::message(catalogueError);
  busy = false;
}

}  // namespace nv::app
