// The sign-in sheet: the identity stage requests a one-time code, the code stage signs in; a
// successful sign-in closes the sheet. The form and its request live in AccountSignIn.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-signIn"

    required property var dashboard
    readonly property alias form: form

    title: form.title
    symbol: form.symbol

    AccountSignIn {
        id: form
        dashboard: sheet.dashboard
        onFinished: sheet.dismiss()
    }
    // The identity kind is the one the sheet was opened for, read once.
    Component.onCompleted: form.telegram = dashboard.sheetID === "telegram"

    Text {
        objectName: "signInHint"
        Layout.fillWidth: true
        text: form.hint
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: form.codeStage ? ReferenceTypography.body : TextStyle.subheadline
        color: form.codeStage ? ReferencePalette.ink : ReferencePalette.muted
    }

    Text {
        objectName: "fieldLabel"
        Layout.fillWidth: true
        text: form.fieldLabel
        textFormat: Text.PlainText
        font: ReferenceTypography.weighted(TextStyle.subheadline, Font.DemiBold)
        color: ReferencePalette.ink
    }

    ReferenceField {
        id: identityField
        objectName: "identityField"
        visible: !form.codeStage
        Layout.fillWidth: true
        text: form.identity
        placeholderText: form.placeholder
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        Accessible.name: form.fieldAccessibleName
        onTextEdited: form.identity = text
        onAccepted: form.submit()
        Component.onCompleted: forceActiveFocus()
    }

    ReferenceField {
        id: codeField
        objectName: "codeField"
        visible: form.codeStage
        Layout.fillWidth: true
        text: form.code
        placeholderText: "12345678"
        // A hint for input methods only: nothing typed is filtered.
        inputMethodHints: Qt.ImhPreferNumbers | Qt.ImhNoPredictiveText
        Accessible.name: "Одноразовый код"
        onTextEdited: form.code = text
        onAccepted: form.submit()
        onVisibleChanged: if (visible) forceActiveFocus()
    }

    ReferenceButton {
        objectName: "changeIdentity"
        visible: form.codeStage
        enabled: !form.working
        text: form.changeTitle
        onClicked: {
            form.changeIdentity()
            identityField.forceActiveFocus()
        }
    }

    Text {
        objectName: "signInMessage"
        Layout.fillWidth: true
        visible: form.message !== undefined && form.message !== null
        text: visible ? form.message : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: ReferencePalette.dark ? "#FF453A" : "#FF3B30"
    }

    ReferenceButton {
        objectName: "signInPrimary"
        kind: ReferenceButtonStyle.Primary
        enabled: form.primaryEnabled
        text: form.primaryTitle
        onClicked: form.submit()
    }

    ReferenceButton {
        objectName: "botLink"
        visible: form.botLinkShown
        text: form.botLinkTitle
        Accessible.role: Accessible.Link
        onClicked: form.openBot()
    }

    ReferenceButton {
        objectName: "requestNewCode"
        visible: form.codeStage
        enabled: !form.working
        text: "Запросить новый код"
        onClicked: form.requestNewCode()
    }
}
