// The tab bar of a signed-in user: VPN, the account sheet and help, on the chrome colour.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

Rectangle {
    id: bar
    objectName: "tabBar"

    required property var dashboard
    property bool shortcutsFree: true

    color: ReferencePalette.chrome
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        Rectangle {
            objectName: "tabRule"
            Layout.fillWidth: true
            implicitHeight: 1
            color: ReferencePalette.border
            Accessible.ignored: true
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            spacing: 8

            DashboardTab {
                id: vpnTab
                objectName: "vpnTab"
                title: "VPN"
                image: "shield"
                selected: !bar.dashboard.showingHelp
                onClicked: bar.dashboard.showingHelp = false
                Shortcut {
                    sequences: [StandardKey.Cancel]
                    enabled: bar.visible && bar.dashboard.showingHelp && bar.shortcutsFree
                    onActivated: bar.dashboard.showingHelp = false
                }
            }
            DashboardTab {
                objectName: "accountTab"
                title: "Профиль"
                image: "person"
                selected: false
                onClicked: bar.dashboard.openAccount()
            }
            DashboardTab {
                objectName: "helpTab"
                title: "Помощь"
                image: "questionmark.circle"
                selected: bar.dashboard.showingHelp
                onClicked: bar.dashboard.showingHelp = true
            }
        }
    }
}
