// One tab of the tab bar: a symbol in a capsule above its caption; the three tabs share the row.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design

T.AbstractButton {
    id: tab

    property string title
    property string image
    property bool selected: false
    readonly property color tint: selected ? ReferencePalette.accent : ReferencePalette.muted

    padding: 0
    focusPolicy: Qt.StrongFocus
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: Math.max(58, column.implicitHeight)
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.selectable: true
    Accessible.selected: selected

    contentItem: Item {
        ColumnLayout {
            id: column
            anchors.centerIn: parent
            spacing: 4

            Rectangle {
                objectName: "tabCapsule"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 54
                implicitHeight: 26
                radius: 13
                color: tab.selected ? ReferencePalette.accentQuiet : "transparent"
                SystemSymbol {
                    anchors.centerIn: parent
                    name: tab.image
                    size: 18
                    weight: Font.DemiBold
                    color: tab.tint
                    Accessible.ignored: true
                }
            }

            Text {
                objectName: "tabTitle"
                Layout.alignment: Qt.AlignHCenter
                text: tab.title
                textFormat: Text.PlainText
                font: ReferenceTypography.weighted(TextStyle.caption, tab.selected ? Font.DemiBold : Font.Normal)
                color: tab.tint
            }
        }
    }
}
