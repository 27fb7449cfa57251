// The profile menu: a symbol button that opens the items the dashboard offers now.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design

T.AbstractButton {
    id: control
    objectName: "profileMenu"

    required property var dashboard
    property string symbol: "slider.horizontal.3"
    readonly property alias menu: popup

    implicitWidth: 44
    implicitHeight: 44
    padding: 0
    focusPolicy: Qt.StrongFocus
    enabled: dashboard.profileMenuEnabled
    opacity: enabled ? 1 : 0.65
    Accessible.role: Accessible.ButtonMenu
    Accessible.name: "Меню профиля"

    contentItem: Item {
        SystemSymbol {
            anchors.centerIn: parent
            name: control.symbol
            size: TextStyle.headline.pixelSize
            weight: Font.Bold
            color: ReferencePalette.ink
        }
    }

    onClicked: popup.open()

    T.Popup {
        id: popup
        objectName: "profileMenuPopup"
        y: control.height
        x: control.width - width
        padding: 6
        modal: true
        dim: false
        focus: true
        closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
        width: 300
        implicitHeight: items.implicitHeight + topPadding + bottomPadding

        background: Rectangle {
            radius: 12
            color: ReferencePalette.surface
            border.width: 1
            border.color: ReferencePalette.border
        }

        contentItem: ColumnLayout {
            id: items
            spacing: 0
            Repeater {
                model: control.dashboard.profileMenuItems
                delegate: T.AbstractButton {
                    id: item
                    required property var modelData
                    objectName: "menuItem-" + modelData.id
                    text: modelData.text
                    Layout.fillWidth: true
                    implicitHeight: 40
                    leftPadding: 12
                    rightPadding: 12
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: text
                    background: Rectangle {
                        radius: 8
                        color: item.down || item.hovered ? ReferencePalette.raised : "transparent"
                    }
                    contentItem: Text {
                        id: label
                        text: item.text
                        textFormat: Text.PlainText
                        font: ReferenceTypography.body
                        color: item.modelData.destructive ? ReferencePalette.danger : ReferencePalette.ink
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    onClicked: {
                        const chosen = modelData.id
                        const dashboard = control.dashboard
                        popup.close()
                        dashboard.chooseMenuItem(chosen)
                    }
                }
            }
        }
    }
}
