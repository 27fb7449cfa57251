// Makes the connection panel, the welcome panel and their sheets known to QML in the dashboard's
// module; called by the dashboard's own registration.
#pragma once

namespace nv::ui {

void registerConnectionTypes();

}  // namespace nv::ui
