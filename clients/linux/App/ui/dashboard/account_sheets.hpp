// The account's sheets for QML, in "Neravel.Dashboard": the top-up sheet, the account panel
// and the server list with their state types.
#pragma once

namespace nv::ui {

void registerAccountSheetTypes();

}  // namespace nv::ui
