#include "clients/linux/App/ui/dashboard/controller_calls.hpp"

#include "clients/linux/App/account/account_tasks.hpp"

namespace nv::ui::calls {

// Not built yet: the whole of the operation is storing the flag.
void setSceneActive(VPNController& c, bool active) { c.sceneActive = active; }

// Not built yet: the account refresh.
app::tasks::Async<void> refresh(std::shared_ptr<VPNController>) { co_return; }

// Not built yet: the whole of the operation is the account client's code request.
app::tasks::Async<app::AccountChallenge> requestCode(std::shared_ptr<VPNController> c, std::string identity, bool telegram) {
  auto api = c->api;
  auto call = app::accountCall(
      [api, identity, telegram](nv::ContextPtr ctx) { return api->challenge(std::move(ctx), identity, telegram); });
  co_return co_await call;
}

// Not built yet: the exchange and the account read over the portal, then the new session
// stored and published; the balance rules and the first catalogue load are left to the
// controller's own sign-in.
app::tasks::Async<void> signIn(std::shared_ptr<VPNController> c, app::AccountChallenge challenge, std::string code) {
  if (c->busy() || c->session()) throw app::ProfileIssue(app::ProfileIssue::Case::busy);
  c->busy = true;
  try {
    auto api = c->api;
    auto exchange = app::accountCall(
        [api, challenge, code](nv::ContextPtr ctx) { return api->exchange(std::move(ctx), challenge, code); });
    std::string token = co_await exchange;
    auto read = app::accountCall([api, token](nv::ContextPtr ctx) { return api->account(std::move(ctx), token); });
    app::SiteAccount site = co_await read;
    app::AccountSession s;
    s.token = token;
    s.userID = site.main_user_id;
    s.label = site.email ? *site.email : challenge.telegram ? "Telegram " + challenge.identity : challenge.identity;
    s.audience = api->audience();
    c->vault->clearAccount();
    c->vault->store(s);
    c->session = s;
    c->generation = app::UUID::random();
    c->replies.startGeneration();
    c->nextAccountRefresh = c->clocks.wall() + std::chrono::hours(1);
    c->loadedSession = true;
    c->account = site;
  } catch (...) {
    c->busy = false;
    throw;
  }
  c->busy = false;
}

// Not built yet beyond the refusal every connect starts with.
app::tasks::Async<void> connect(std::shared_ptr<VPNController> c) {
  c->requireEditable();
  co_return;
}

app::tasks::Async<void> disconnect(std::shared_ptr<VPNController> c) { co_await c->disconnect(); }

void cancelConnection(VPNController& c) { c.cancelConnection(); }

void reopenExtensionSettings(VPNController& c) { c.reopenExtensionSettings(); }

// Not built yet.
void acknowledgeCatalogWarning(VPNController&) {}

// Not built yet: the whole of the operation is a new account generation.
void beginManualSelection(VPNController& c) { c.generation = app::UUID::random(); }

// Not built yet beyond its refusal.
void selectManual(VPNController& c) { c.requireEditable(); }

// Not built yet beyond its refusal.
app::tasks::Async<void> refreshSelectedProfile(std::shared_ptr<VPNController> c) {
  c->requireEditable();
  co_return;
}

app::tasks::Async<void> remove(std::shared_ptr<VPNController> c) { co_await c->remove(); }

app::ImportDraft beginImport(VPNController& c, const std::vector<uint8_t>& data) {
  return c.beginImport(data);
}

}  // namespace nv::ui::calls
