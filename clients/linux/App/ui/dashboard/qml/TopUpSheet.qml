// The top-up sheet: an amount typed or picked from the presets, and the way to the payment
// page. Its state and the request live in TopUpSheetState (C++).
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-topUp"

    required property var dashboard
    readonly property alias sheetState: topUp

    title: "Пополнить баланс"
    symbol: "wallet.bifold"

    TopUpSheetState {
        id: topUp
        dashboard: sheet.dashboard
        onDismissRequested: sheet.dismiss()
    }

    Text {
        objectName: "topUpPrompt"
        Layout.fillWidth: true
        text: "Выберите сумму или введите свою."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.subheadline
        color: ReferencePalette.muted
    }

    Text {
        objectName: "amountLabel"
        Layout.fillWidth: true
        text: "Сумма в рублях"
        textFormat: Text.PlainText
        font: ReferenceTypography.weighted(TextStyle.subheadline, Font.DemiBold)
        color: ReferencePalette.ink
    }

    // Return does nothing here: only the button pays.
    ReferenceField {
        id: field
        objectName: "amountField"
        Layout.fillWidth: true
        placeholderText: "Сумма в рублях"
        onTextEdited: topUp.amount = text
        Binding on text { value: topUp.amount }
    }

    RowLayout {
        objectName: "presets"
        Layout.fillWidth: true
        spacing: 8

        Repeater {
            model: topUp.presets
            ReferenceButton {
                required property var modelData
                required property int index
                objectName: "preset-" + modelData.amount
                Layout.preferredWidth: 1
                text: modelData.title
                onClicked: topUp.choosePreset(index)
            }
        }
    }

    Text {
        objectName: "topUpMessage"
        Layout.fillWidth: true
        visible: topUp.message !== undefined && topUp.message !== null
        text: visible ? topUp.message : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.body
        // The system's red.
        color: ReferencePalette.dark ? "#ff453a" : "#ff3b30"
    }

    ReferenceButton {
        objectName: "payButton"
        kind: ReferenceButtonStyle.Primary
        text: topUp.payTitle
        enabled: !topUp.working
        onClicked: topUp.pay()
    }
}
