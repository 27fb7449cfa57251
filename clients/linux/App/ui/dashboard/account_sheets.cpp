/*
 * Makes the account sheets usable from QML by registering their C++ state types and then their QML
 * files in the dashboard module, version 1.0.
 */
#include "clients/linux/App/ui/dashboard/account_sheets.hpp"

#include <QQmlEngine>
#include <QUrl>

#include "clients/linux/App/ui/dashboard/account_panel.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"
#include "clients/linux/App/ui/dashboard/server_list.hpp"
#include "clients/linux/App/ui/dashboard/top_up_sheet.hpp"

namespace nv::ui {

void registerAccountSheetTypes() {
  qmlRegisterType<TopUpSheetState>(dashboardModule, 1, 0, "TopUpSheetState");
  qmlRegisterType<AccountPanelState>(dashboardModule, 1, 0, "AccountPanelState");
  qmlRegisterType<ServerListState>(dashboardModule, 1, 0, "ServerListState");
  // One name serves as both file and QML type: "ServerRow" loads
  // qrc:/neravel/dashboard/qml/ServerRow.qml and is written ServerRow in QML.
  for (const char* name : {"TopUpSheet", "AccountSheet", "ServerListSheet", "ServerRow", "SymbolButton"}) {
    qmlRegisterType(QUrl(QStringLiteral("qrc:/neravel/dashboard/qml/%1.qml").arg(QLatin1String(name))), dashboardModule,
                    1, 0, name);
  }
}

}  // namespace nv::ui
