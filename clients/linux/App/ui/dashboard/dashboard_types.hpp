// Makes the dashboard known to QML as "Neravel.Dashboard 1.0": its QML components from the
// resources and the dashboard object's type. Once per process, before the first engine loads.
#pragma once

namespace nv::ui {

inline constexpr const char* dashboardModule = "Neravel.Dashboard";

void registerDashboardTypes();
// The sheets' own QML components and objects, in the same module.
void registerSheetTypes();

}  // namespace nv::ui
