// The review sheet of a picked profile document: the dial address when the draft needs one, the
// DNS servers with their hint, the exit certificate, the red message of the last failure and
// Save. Everything it knows lives in its object, made for this presentation.
import QtQuick
import QtQuick.Dialogs
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-review"

    required property var dashboard
    title: "Импорт профиля"
    closeTitle: "Отмена"
    symbol: "square.and.arrow.down"
    readonly property QtObject model: dashboard.makeImportSheet(sheet)
    readonly property alias pemPicker: pemPicker

    // A labelled single-line field.
    component Input: ColumnLayout {
        id: input
        property string label
        property alias placeholder: field.placeholderText
        property alias field: field
        spacing: 6
        Layout.fillWidth: true

        Text {
            text: input.label
            textFormat: Text.PlainText
            font: TextStyle.headline
            color: ReferencePalette.ink
            Layout.fillWidth: true
            Accessible.ignored: true
        }
        ReferenceField {
            id: field
            Layout.fillWidth: true
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
            Accessible.name: input.label
        }
    }

    Input {
        objectName: "addressInput"
        visible: sheet.model.needsDialAddress
        label: "Адрес подключения"
        placeholder: "192.0.2.1:443"
        field.text: sheet.model.address
        field.onTextEdited: sheet.model.address = field.text
    }

    Input {
        objectName: "dnsInput"
        label: "DNS-серверы"
        placeholder: sheet.model.dnsPlaceholder
        field.text: sheet.model.dns
        field.onTextEdited: sheet.model.dns = field.text
    }

    Text {
        objectName: "dnsHint"
        Layout.fillWidth: true
        text: "Укажите IP-адреса через запятую. Запросы для российских доменов из базы идут через сеть устройства, остальные — через VPN."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.subheadline
        color: ReferencePalette.muted
    }

    ColumnLayout {
        objectName: "certificateArea"
        visible: sheet.model.needsCertificate
        spacing: 8
        Layout.fillWidth: true

        Text {
            text: "Сертификат выхода"
            textFormat: Text.PlainText
            font: TextStyle.headline
            color: ReferencePalette.ink
            Layout.fillWidth: true
        }
        Text {
            objectName: "certificateStatus"
            text: sheet.model.hasPEM ? "Сертификат выбран." : "Выберите PEM-файл, который выдал владелец выхода."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: TextStyle.subheadline
            color: ReferencePalette.muted
            Layout.fillWidth: true
        }
        ReferenceButton {
            objectName: "pemButton"
            text: sheet.model.hasPEM ? "Заменить PEM" : "Выбрать PEM"
            enabled: !sheet.model.reading
            onClicked: sheet.model.choosePEM()
        }
    }

    RowLayout {
        objectName: "embeddedCertificate"
        visible: !sheet.model.needsCertificate && sheet.model.embeddedCertificate
        spacing: 6
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: embeddedText.text

        SystemSymbol {
            name: "checkmark.shield"
            size: TextStyle.subheadline.pixelSize
            color: ReferencePalette.muted
            Accessible.ignored: true
        }
        Text {
            id: embeddedText
            objectName: "embeddedText"
            text: "Сертификат выхода включён в профиль."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: TextStyle.subheadline
            color: ReferencePalette.muted
            Layout.fillWidth: true
            // The row's own height: the height a layout first read from this wrapping text, before
            // it had a width, would otherwise stay.
            Layout.fillHeight: true
            Accessible.ignored: true
        }
    }

    SelectableText {
        objectName: "importMessage"
        visible: sheet.model.message !== undefined && sheet.model.message !== null
        text: visible ? sheet.model.message : ""
        error: true
    }

    ReferenceButton {
        objectName: "saveButton"
        kind: ReferenceButtonStyle.Primary
        text: "Сохранить"
        enabled: sheet.model.saveEnabled
        onClicked: sheet.model.save()
    }

    FileDialog {
        id: pemPicker
        objectName: "pemPicker"
        fileMode: FileDialog.OpenFile
        onAccepted: sheet.model.pemPicked(selectedFile)
        onRejected: sheet.model.pemCancelled()
    }

    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.pickingPEM && !pemPicker.visible)
                pemPicker.open()
        }
        function onDismissRequested() { sheet.dismiss() }
    }
}
