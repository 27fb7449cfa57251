// The application's one window.
import QtQuick
import QtQuick.Window
import Neravel.Design
import Neravel.Dashboard

Window {
    id: window
    objectName: "main"

    required property var dashboard

    title: "Neravel VPN"
    width: 520
    height: 660
    minimumWidth: 375
    minimumHeight: 425
    color: ReferencePalette.background

    Dashboard {
        anchors.fill: parent
        dashboard: window.dashboard
    }
}
