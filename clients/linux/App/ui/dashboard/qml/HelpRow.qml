// One row of the help card: the symbol badge, the title over the subtitle, and the trailing mark
// of a page outside the application or of a step further in. At least 55 points high.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

Item {
    id: row

    property string title
    property string subtitle
    property string symbol
    property bool external: false

    implicitWidth: line.implicitWidth
    implicitHeight: Math.max(55, line.implicitHeight + 8)
    Layout.fillWidth: true

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 11

        ReferenceServerBadge {
            flag: null
            fallback: row.symbol
            Layout.alignment: Qt.AlignVCenter
        }

        ColumnLayout {
            spacing: 3
            Layout.alignment: Qt.AlignVCenter
            Layout.fillWidth: true
            Text {
                objectName: "rowTitle"
                text: row.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: ReferenceTypography.weighted(ReferenceTypography.body, Font.DemiBold)
                color: ReferencePalette.ink
                Layout.fillWidth: true
                Accessible.ignored: true
            }
            Text {
                objectName: "rowSubtitle"
                text: row.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: ReferenceTypography.caption
                color: ReferencePalette.muted
                Layout.fillWidth: true
                Accessible.ignored: true
            }
        }

        SystemSymbol {
            objectName: "rowTrailing"
            name: row.external ? "arrow.up.right" : "chevron.right"
            size: TextStyle.footnote.pixelSize
            color: ReferencePalette.muted
            Layout.leftMargin: 4
            Layout.alignment: Qt.AlignVCenter
            Accessible.ignored: true
        }
    }
}
