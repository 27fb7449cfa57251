// The diagnostic journal sheet: the newest lines after a pull of the tunnel host's lines, with
// "Обновить" and the share control, the notice of a silent host, and one of progress, the red
// error, the lines or the empty text.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-journal"

    required property var dashboard
    title: "Журнал диагностики"
    symbol: "doc.text"
    readonly property QtObject model: dashboard.makeJournalSheet(sheet)
    readonly property bool hasError: model.errorText !== undefined && model.errorText !== null
    // The one thing the lines area shows.
    readonly property string shows: model.loading ? "loading" : hasError ? "error" : model.text !== "" ? "lines" : "empty"

    Text {
        objectName: "journalIntro"
        Layout.fillWidth: true
        text: "Последние 60 событий, время UTC. Файл для отправки включает журнал за последние 30 суток."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.subheadline
        color: ReferencePalette.muted
    }

    RowLayout {
        objectName: "journalActions"
        Layout.fillWidth: true
        spacing: 8

        ReferenceButton {
            objectName: "refreshButton"
            text: "Обновить"
            enabled: !sheet.model.loading
            onClicked: sheet.model.refresh()
        }
        JournalShareButton {
            objectName: "journalShare"
            // As tall as "Обновить": the height first read from its wrapping label, before it had
            // a width, would otherwise stay.
            Layout.fillHeight: true
            dashboard: sheet.dashboard
        }
    }

    Text {
        objectName: "providerNotice"
        visible: sheet.model.providerUnavailable
        Layout.fillWidth: true
        text: "VPN-расширение не ответило. Показаны события, уже сохранённые на этом компьютере."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.footnote
        color: ReferencePalette.muted
    }

    ProgressSpinner {
        objectName: "journalProgress"
        visible: sheet.shows === "loading"
        running: visible
        Accessible.name: "Загрузка журнала"
    }

    SelectableText {
        objectName: "journalError"
        visible: sheet.shows === "error"
        text: sheet.hasError ? sheet.model.errorText : ""
        error: true
    }

    SelectableText {
        objectName: "journalLines"
        visible: sheet.shows === "lines"
        text: sheet.model.text
        font.family: "DejaVu Sans Mono"
        font.pixelSize: TextStyle.footnote.pixelSize
        wrapMode: TextEdit.WrapAnywhere
    }

    Text {
        objectName: "journalEmpty"
        visible: sheet.shows === "empty"
        Layout.fillWidth: true
        text: "В журнале пока нет событий."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.body
        color: ReferencePalette.muted
    }
}
