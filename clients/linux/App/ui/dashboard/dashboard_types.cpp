/*
 * Fills the dashboard's QML module in one pass: the label types, the dashboard object, its QML
 * components, then the connection, sheet and account groups. The work runs in the initializer of a
 * function-local static, so repeated calls do nothing, which also protects
 * registerConnectionTypes.
 */
#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"

#include <QQmlEngine>
#include <QUrl>

#include "clients/linux/App/ui/dashboard/account_sheets.hpp"
#include "clients/linux/App/ui/dashboard/connection_types.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"
#include "clients/linux/App/ui/label/connection_label_item.hpp"

namespace nv::ui {

void registerDashboardTypes() {
  static const bool once = [] {
    registerLabelTypes();
    // The view is constructed in C++ around a controller, so QML may refer to the type but not
    // instantiate it.
    qmlRegisterUncreatableType<DashboardView>(dashboardModule, 1, 0, "DashboardView",
                                              QStringLiteral("made by the application"));
    for (const char* name : {"Dashboard", "DashboardHeader", "DashboardTabBar", "DashboardTab", "DashboardAlert",
                             "ProfileMenu", "WelcomePanel", "HelpPanel", "ConnectionPanel"}) {
      qmlRegisterType(QUrl(QStringLiteral("qrc:/neravel/dashboard/qml/%1.qml").arg(QLatin1String(name))), dashboardModule,
                      1, 0, name);
    }
    registerConnectionTypes();
    registerSheetTypes();
    registerAccountSheetTypes();
    return true;
  }();
  (void)once;
}

}  // namespace nv::ui
