// A button's label of a title with a symbol before it, in the button's font and text colour.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

Item {
    id: label

    required property var button
    property string symbol

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 7
        SystemSymbol {
            objectName: "labelSymbol"
            anchors.verticalCenter: parent.verticalCenter
            name: label.symbol
            size: label.button.font.pixelSize
            weight: label.button.font.weight
            color: label.button.textColor
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: label.button.text
            font: label.button.font
            color: label.button.textColor
            textFormat: Text.PlainText
        }
    }
}
