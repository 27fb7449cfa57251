// The servers sheet: what the next connection uses. Every choice closes the sheet first; the
// whole column is disabled while the controller works, a file is read, the VPN is active or
// the known balance is used up.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-servers"

    required property var dashboard
    readonly property alias sheetState: list

    title: "Серверы подписки"
    symbol: "server.rack"

    ServerListState {
        id: list
        dashboard: sheet.dashboard
    }

    Text {
        objectName: "serverPrompt"
        Layout.fillWidth: true
        text: "Выберите сервер для VPN-соединения."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.subheadline
        color: ReferencePalette.muted
    }

    ColumnLayout {
        objectName: "serverColumn"
        Layout.fillWidth: true
        spacing: 10
        enabled: list.enabled

        Repeater {
            model: list.rows
            ServerRow {
                required property var modelData
                objectName: modelData.automatic ? "row-automatic" : "row-" + modelData.id
                name: modelData.name
                selected: modelData.selected
                automatic: modelData.automatic
                onClicked: modelData.automatic ? list.chooseAutomatic() : list.chooseServer(modelData.id)
            }
        }

        ReferenceButton {
            objectName: "importedButton"
            visible: list.showsImported
            text: "Импортированный профиль"
            onClicked: list.chooseImported()
        }

        SymbolButton {
            objectName: "refreshListButton"
            symbol: "arrow.clockwise"
            text: "Обновить список"
            onClicked: list.refreshList()
        }
    }
}
