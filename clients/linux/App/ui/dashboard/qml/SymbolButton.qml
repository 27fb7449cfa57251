// A reference button whose label is a symbol before its text, both in the button's text colour.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

ReferenceButton {
    id: control

    property string symbol

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        RowLayout {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 7

            SystemSymbol {
                objectName: "buttonSymbol"
                name: control.symbol
                size: control.font.pixelSize
                weight: Font.DemiBold
                color: control.textColor
                Accessible.ignored: true
            }

            Text {
                objectName: "buttonText"
                Layout.fillWidth: true
                text: control.text
                font: control.font
                color: control.textColor
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
