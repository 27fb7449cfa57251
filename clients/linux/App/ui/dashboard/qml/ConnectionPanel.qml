// The panel of a signed-in user, top to bottom: the server card, the main button with the
// connection label, the approval block, the hint, the import and journal buttons, the latest
// account message and the support link. What shows and what it reads is the panel model's.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

ColumnLayout {
    id: panel
    objectName: "connectionPanel"
    required property var dashboard
    spacing: 12

    readonly property alias model: model

    ConnectionPanelModel { id: model; dashboard: panel.dashboard }

    CountryCard {
        visible: model.cardShown
        model: model
    }

    ReferenceButton {
        id: mainButton
        objectName: "mainButton"
        visible: model.mainButtonShown
        enabled: model.mainButtonEnabled
        kind: ReferenceButtonStyle.Connection
        text: model.actionTitle
        Accessible.name: label.accessibilityLabel
        contentItem: ReferenceConnectionLabel {
            id: label
            objectName: "connectionLabel"
            phase: model.labelPhase
            actionTitle: model.actionTitle
            statusTitle: model.labelStatusTitle
            symbol: model.labelSymbol
        }
        onClicked: model.primary()
    }

    ColumnLayout {
        objectName: "approvalBlock"
        visible: model.approvalShown
        Layout.fillWidth: true
        spacing: 12
        Text {
            objectName: "approvalTitle"
            Layout.fillWidth: true
            text: model.statusTitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: ReferenceTypography.weighted(ReferenceTypography.heading, Font.DemiBold)
            color: ReferencePalette.ink
        }
        ReferenceButton {
            objectName: "cancelApproval"
            kind: ReferenceButtonStyle.Text
            text: "Отменить подключение"
            onClicked: model.cancelApproval()
        }
    }

    Text {
        objectName: "statusHint"
        Layout.fillWidth: true
        visible: model.hint !== undefined && model.hint !== null
        text: visible ? model.hint : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: ReferenceTypography.caption
        color: ReferencePalette.muted
    }

    ReferenceButton {
        objectName: "importButton"
        visible: model.importShown
        enabled: model.importEnabled
        kind: ReferenceButtonStyle.Secondary
        text: "Импортировать профиль из файла"
        onClicked: model.requestImport()
    }

    ReferenceButton {
        objectName: "journalButton"
        visible: model.journalShown
        kind: ReferenceButtonStyle.Secondary
        text: "Журнал"
        onClicked: model.openJournal()
    }

    Text {
        objectName: "accountMessage"
        Layout.fillWidth: true
        visible: model.accountMessage !== undefined && model.accountMessage !== null
        text: visible ? model.accountMessage : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: TextStyle.footnote
        color: ReferencePalette.muted
    }

    SupportLink { dashboard: panel.dashboard }
}
