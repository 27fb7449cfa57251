// One selectable row of the server list: the badge, the title with its state line, and a
// checkmark or a chevron, on a card outlined in accent while selected. The whole row is the
// tap area.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design

T.AbstractButton {
    id: row

    property string name
    property bool selected: false
    property bool automatic: false
    readonly property var parsed: ReferenceServerName.parse(name)

    padding: 0
    focusPolicy: Qt.StrongFocus
    Layout.fillWidth: true
    implicitWidth: content.implicitWidth + 20
    implicitHeight: content.implicitHeight + 20
    // The plain style's look: dimmed while pressed or disabled.
    opacity: !enabled ? 0.65 : down ? 0.79 : 1

    Accessible.role: Accessible.Button
    Accessible.name: parsed.title
    Accessible.selectable: selected
    Accessible.selected: selected

    background: ReferenceCard {
        objectName: "rowCard"
        stroke: row.selected ? ReferencePalette.accent : null
    }

    contentItem: Item {
        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 10
            spacing: 11

            ReferenceServerBadge {
                objectName: "rowBadge"
                flag: row.parsed.flag
                fallback: row.automatic ? "bolt.fill" : "server.rack"
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3

                Text {
                    objectName: "rowTitle"
                    Layout.fillWidth: true
                    text: row.parsed.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: ReferenceTypography.weighted(ReferenceTypography.body, Font.DemiBold)
                    color: ReferencePalette.ink
                }
                Text {
                    objectName: "rowState"
                    Layout.fillWidth: true
                    text: row.selected ? "Выбран" : "Доступен"
                    textFormat: Text.PlainText
                    font: ReferenceTypography.caption
                    color: ReferencePalette.muted
                }
            }

            SystemSymbol {
                objectName: "rowMark"
                name: row.selected ? "checkmark" : "chevron.right"
                size: ReferenceTypography.body.pixelSize
                weight: Font.DemiBold
                color: row.selected ? ReferencePalette.accent : ReferencePalette.muted
                Accessible.ignored: true
            }
        }
    }
}
