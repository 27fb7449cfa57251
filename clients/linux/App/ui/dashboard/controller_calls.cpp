#include "clients/linux/App/ui/dashboard/controller_calls.hpp"

namespace nv::ui::calls {

// Not built yet: the whole of the operation is storing the flag.
void setSceneActive(VPNController& c, bool active) { c.sceneActive = active; }

// Not built yet: the account refresh.
app::tasks::Async<void> refresh(std::shared_ptr<VPNController>) { co_return; }

app::tasks::Async<app::AccountChallenge> requestCode(std::shared_ptr<VPNController> c, std::string identity, bool telegram) {
  auto op = c->requestCode(std::move(identity), telegram);
  co_return co_await op;
}

app::tasks::Async<void> signIn(std::shared_ptr<VPNController> c, app::AccountChallenge challenge, std::string code) {
  auto op = c->signIn(std::move(challenge), std::move(code));
  co_await op;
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
