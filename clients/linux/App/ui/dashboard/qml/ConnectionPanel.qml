// The panel of a signed-in user: the connection's state and the main button (the full panel,
// with the animated label and the server card, comes with the connection panel's own work).
import QtQuick
import QtQuick.Layouts
import Neravel.Design

ColumnLayout {
    id: panel
    objectName: "connectionPanel"
    required property var dashboard
    spacing: 12

    Text {
        objectName: "statusTitle"
        Layout.fillWidth: true
        text: panel.dashboard.statusTitle
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        font: ReferenceTypography.weighted(ReferenceTypography.heading, Font.Bold)
        color: ReferencePalette.ink
    }

    Text {
        objectName: "statusHint"
        Layout.fillWidth: true
        visible: panel.dashboard.statusHint !== undefined && panel.dashboard.statusHint !== null
        text: visible ? panel.dashboard.statusHint : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: TextStyle.footnote
        color: ReferencePalette.muted
    }

    ReferenceButton {
        objectName: "mainButton"
        kind: ReferenceButtonStyle.Primary
        text: panel.dashboard.statusTitle
        onClicked: panel.dashboard.primary()
    }
}
