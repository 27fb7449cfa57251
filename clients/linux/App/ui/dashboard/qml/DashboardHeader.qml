// The header row: the brand icon, the product title, then the profile menu while signed in or
// the help button while signed out. It spans the whole window.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design
import Neravel.Dashboard

Item {
    id: header
    objectName: "header"

    required property var dashboard
    // Escape may take the help panel away: no sheet, alert or picker is up.
    property bool shortcutsFree: true

    implicitHeight: Math.max(58, row.implicitHeight)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 10

        RoundedImage {
            objectName: "brandIcon"
            source: ":/neravel/brand/BrandIcon.svg"
            radius: 9
            Layout.preferredWidth: 31
            Layout.preferredHeight: 31
            Layout.alignment: Qt.AlignVCenter
            Accessible.ignored: true
        }

        Text {
            objectName: "productTitle"
            text: "Neravel VPN"
            textFormat: Text.PlainText
            font.family: ReferenceTypography.title.family
            font.pixelSize: ReferenceTypography.title.pixelSize
            font.weight: Font.Bold
            font.letterSpacing: -0.45
            color: ReferencePalette.ink
            Layout.alignment: Qt.AlignVCenter
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Item { Layout.fillWidth: true }

        ProfileMenu {
            visible: header.dashboard.signedIn
            dashboard: header.dashboard
            symbol: "slider.horizontal.3"
            Layout.alignment: Qt.AlignVCenter
        }

        T.AbstractButton {
            id: helpButton
            objectName: "helpButton"
            visible: !header.dashboard.signedIn
            readonly property bool back: header.dashboard.showingHelp
            implicitWidth: 44
            implicitHeight: 44
            padding: 0
            focusPolicy: Qt.StrongFocus
            Layout.alignment: Qt.AlignVCenter
            Accessible.role: Accessible.Button
            Accessible.name: back ? "Назад" : "Помощь"
            contentItem: Item {
                SystemSymbol {
                    objectName: "helpSymbol"
                    anchors.centerIn: parent
                    name: helpButton.back ? "chevron.left" : "questionmark.circle"
                    size: 18
                    weight: Font.DemiBold
                    color: ReferencePalette.muted
                }
            }
            onClicked: header.dashboard.toggleHelp()

            Shortcut {
                sequences: [StandardKey.Cancel]
                enabled: helpButton.visible && helpButton.back && header.shortcutsFree
                onActivated: header.dashboard.toggleHelp()
            }
        }
    }
}
