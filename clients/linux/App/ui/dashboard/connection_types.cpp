/*
 * Puts four C++ classes and seven QML component files into the dashboard's module at version 1.0,
 * so one import gives QML both kinds. It keeps no guard against a second run;
 * registerDashboardTypes calls it from inside its own once-only block.
 */
#include "clients/linux/App/ui/dashboard/connection_types.hpp"

#include <QQmlEngine>
#include <QUrl>

#include "clients/linux/App/ui/dashboard/connection_links.hpp"
#include "clients/linux/App/ui/dashboard/connection_panel_model.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"
#include "clients/linux/App/ui/dashboard/sign_in_sheet.hpp"

namespace nv::ui {

void registerConnectionTypes() {
  // QML creates these four itself, so each class must stay default-constructible.
  qmlRegisterType<ConnectionPanelModel>(dashboardModule, 1, 0, "ConnectionPanelModel");
  qmlRegisterType<WelcomePanelModel>(dashboardModule, 1, 0, "WelcomePanelModel");
  qmlRegisterType<ConnectionLinks>(dashboardModule, 1, 0, "ConnectionLinks");
  qmlRegisterType<AccountSignIn>(dashboardModule, 1, 0, "AccountSignIn");
  for (const char* name : {"IconLabel", "SupportLink", "CountryCard", "SignInSheet", "HelpSheet", "PrivacySheet",
                           "PrivacyDisclosure"}) {
    // One name serves as both file and type: "HelpSheet" loads
    // qrc:/neravel/dashboard/qml/HelpSheet.qml, so a renamed file needs its entry renamed too.
    qmlRegisterType(QUrl(QStringLiteral("qrc:/neravel/dashboard/qml/%1.qml").arg(QLatin1String(name))), dashboardModule, 1,
                    0, name);
  }
}

}  // namespace nv::ui
