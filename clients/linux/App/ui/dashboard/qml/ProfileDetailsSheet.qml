// What the current profile holds: labelled rows of its exit, dial address (when it has one),
// transport, encrypted client hello and DNS servers. The values can be selected and copied; the
// labels cannot. The sheet only displays.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-profile"

    required property var dashboard
    title: "Сведения о профиле"
    symbol: "doc.text"
    readonly property var rows: dashboard.profileDetails()

    Repeater {
        model: sheet.rows
        ColumnLayout {
            id: field
            required property var modelData
            required property int index
            objectName: "detail-" + index
            spacing: 5
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: modelData.label + ", " + modelData.value

            Text {
                objectName: "detailLabel"
                text: field.modelData.label
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: TextStyle.subheadline
                color: ReferencePalette.muted
                Layout.fillWidth: true
                Accessible.ignored: true
            }
            SelectableText {
                objectName: "detailValue"
                text: field.modelData.value
                font: ReferenceTypography.weighted(TextStyle.body, Font.Medium)
                Accessible.ignored: true
            }
        }
    }
}
