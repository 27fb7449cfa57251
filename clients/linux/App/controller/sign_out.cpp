// The top-up link, and ending the account on this device.
#include "clients/linux/App/account/account_tasks.hpp"
#include "clients/linux/App/controller/issues.hpp"
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {

// Tells the portal to end the token; nobody waits for it and its outcome changes nothing.
tasks::Async<void> sendLogout(std::shared_ptr<AccountAPI> api, std::string token) {
  try {
    auto call = accountCall([api, token](ContextPtr ctx) { return api->logout(std::move(ctx), token); });
    co_await call;
  } catch (...) {
  }
}

}  // namespace

// No reply ticket: a payment link is not shared state.
tasks::Async<std::string> VPNController::payment(int64_t amount) {
  auto self = shared_from_this();
  if (!session()) throw AccountIssue(AccountIssue::Case::signIn);
  const std::string token = session()->token;
  std::optional<std::string> url;
  std::exception_ptr error;
  try {
    auto call = accountCall([api = api, token, amount](ContextPtr ctx) { return api->payment(std::move(ctx), token, amount); });
    url = co_await call;
  } catch (...) {
    error = std::current_exception();
  }
  if (url) {
    if (!session() || session()->token != token) throw Cancelled();
    co_return *url;
  }
  if (issues::http(error, 401)) {
    if (session() && session()->token == token) signOut(false);
    throw AccountIssue(AccountIssue::Case::signIn);
  }
  std::rethrow_exception(error);
}

// One step of the main thread: nothing sees a half-cleared account.
void VPNController::signOut(bool remote) {
  std::optional<std::string> token;
  if (session()) token = session()->token;
  if (profileWarmup()) profileWarmup()->task.cancel();
  profileWarmup = std::nullopt;
  // The downloads remove their own entries.
  for (const auto& [id, task] : downloads) task.cancel();
  stopForAccount();
  generation = UUID::random();
  replies.startGeneration();
  catalogTicket.reset();
  nextAccountRefresh.reset();
  selectedScope.reset();
  session = std::nullopt;
  account = std::nullopt;
  profile = std::nullopt;
  servers = std::vector<PaidServer>();
  accountMessage = std::nullopt;
  catalogWarning = std::nullopt;
  failure = std::nullopt;
  if (remote && token) tasks::spawn(sendLogout(api, *token));
  vault->clearAccount();
}

}  // namespace nv::app
