/*
 * Forwards each dashboard action to the controller method of the same name, adding no checks and
 * no state. Operations that can suspend are coroutines taking the controller as a shared_ptr by
 * value: the copy in the coroutine's frame keeps the controller alive until the operation ends,
 * even if the dashboard lets go of it meanwhile. The immediate ones take a plain reference.
 */
#include "clients/linux/App/ui/dashboard/controller_calls.hpp"

namespace nv::ui::calls {

void setSceneActive(VPNController& c, bool active) { c.setSceneActive(active); }

app::tasks::Async<void> refresh(std::shared_ptr<VPNController> c) { co_await c->refresh(); }

app::tasks::Async<app::AccountChallenge> requestCode(std::shared_ptr<VPNController> c, std::string identity, bool telegram) {
  // The operation sits in a named local, so it lives in this coroutine's frame while the await
  // below is suspended. identity must not be read after the move.
  auto op = c->requestCode(std::move(identity), telegram);
  co_return co_await op;
}

app::tasks::Async<void> signIn(std::shared_ptr<VPNController> c, app::AccountChallenge challenge, std::string code) {
  auto op = c->signIn(std::move(challenge), std::move(code));
  co_await op;
}

app::tasks::Async<void> connect(std::shared_ptr<VPNController> c) { co_await c->connect(); }

app::tasks::Async<void> disconnect(std::shared_ptr<VPNController> c) { co_await c->disconnect(); }

void cancelConnection(VPNController& c) { c.cancelConnection(); }

void reopenExtensionSettings(VPNController& c) { c.reopenExtensionSettings(); }

void acknowledgeCatalogWarning(VPNController& c) { c.acknowledgeCatalogWarning(); }

void beginManualSelection(VPNController& c) { c.beginManualSelection(); }

void selectManual(VPNController& c) { c.selectManual(); }

void selectAutomatic(VPNController& c) { c.selectAutomatic(); }

app::tasks::Async<void> selectServer(std::shared_ptr<VPNController> c, app::UUID id) { co_await c->selectServer(id); }

app::tasks::Async<void> refreshSelectedProfile(std::shared_ptr<VPNController> c) { co_await c->refreshSelectedProfile(); }

app::tasks::Async<void> remove(std::shared_ptr<VPNController> c) { co_await c->remove(); }

app::ImportDraft beginImport(VPNController& c, const std::vector<uint8_t>& data) {
  // The draft comes back by value, ready to be carried in a DashboardSheet::Review.
  return c.beginImport(data);
}

}  // namespace nv::ui::calls
