// Every controller operation the dashboard calls, in one place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::ui::calls {

using app::VPNController;

// The calls taking a reference hold no share in the controller, so the caller must keep it alive
// until they return.
void setSceneActive(VPNController& c, bool active);
app::tasks::Async<void> refresh(std::shared_ptr<VPNController> c);
// telegram picks the channel, matching DashboardSheet::SignIn, where true gives the id "telegram"
// and false "email".
app::tasks::Async<app::AccountChallenge> requestCode(std::shared_ptr<VPNController> c, std::string identity, bool telegram);
// challenge is the type requestCode yields. It is taken by value, so a caller that may try a
// second code should pass a copy and keep its own.
app::tasks::Async<void> signIn(std::shared_ptr<VPNController> c, app::AccountChallenge challenge, std::string code);
app::tasks::Async<void> connect(std::shared_ptr<VPNController> c);
app::tasks::Async<void> disconnect(std::shared_ptr<VPNController> c);
void cancelConnection(VPNController& c);
void reopenExtensionSettings(VPNController& c);
void acknowledgeCatalogWarning(VPNController& c);
void beginManualSelection(VPNController& c);
void selectManual(VPNController& c);
void selectAutomatic(VPNController& c);
app::tasks::Async<void> selectServer(std::shared_ptr<VPNController> c, app::UUID id);
app::tasks::Async<void> refreshSelectedProfile(std::shared_ptr<VPNController> c);
app::tasks::Async<void> remove(std::shared_ptr<VPNController> c);
// data is borrowed only for this call, which is not a coroutine and does not suspend.
app::ImportDraft beginImport(VPNController& c, const std::vector<uint8_t>& data);

}  // namespace nv::ui::calls
