// The account sheet: the signed-in identity, the balance and the last account message, with
// top-up, refresh and sign-out; without a session only the message. Nothing here is ever
// disabled.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-account"

    required property var dashboard
    readonly property alias sheetState: account

    title: "Профиль"
    symbol: "person"

    AccountPanelState {
        id: account
        dashboard: sheet.dashboard
    }

    ReferenceCard {
        objectName: "identityCard"
        visible: account.signedIn
        contentItem: Item {
            implicitWidth: identity.implicitWidth + 22
            implicitHeight: identity.implicitHeight + 22

            RowLayout {
                id: identity
                anchors.fill: parent
                anchors.margins: 11
                spacing: 11

                ReferenceServerBadge {
                    objectName: "identityBadge"
                    flag: null
                    fallback: "person"
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3

                    Text {
                        objectName: "accountLabel"
                        Layout.fillWidth: true
                        text: account.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: ReferenceTypography.weighted(ReferenceTypography.body, Font.DemiBold)
                        color: ReferencePalette.ink
                    }
                    Text {
                        objectName: "accountSubtitle"
                        Layout.fillWidth: true
                        text: account.subtitle
                        textFormat: Text.PlainText
                        font: ReferenceTypography.caption
                        color: ReferencePalette.muted
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "balanceBlock"
        visible: account.signedIn
        Layout.fillWidth: true
        implicitHeight: balanceColumn.implicitHeight + 32
        radius: 20
        color: ReferencePalette.raised

        ColumnLayout {
            id: balanceColumn
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 5

            Text {
                objectName: "balanceCaption"
                text: "Баланс"
                textFormat: Text.PlainText
                font: ReferenceTypography.weighted(TextStyle.footnote, Font.DemiBold)
                color: ReferencePalette.muted
            }
            // The digits of DejaVu Sans all have one advance: the amount keeps its width per digit.
            Text {
                objectName: "balanceText"
                Layout.fillWidth: true
                text: account.balanceText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: account.balanceKnown ? ReferenceTypography.weighted(TextStyle.largeTitle, Font.Bold) : TextStyle.headline
                color: ReferencePalette.ink
            }
        }
    }

    Text {
        objectName: "accountMessage"
        Layout.fillWidth: true
        visible: account.message !== undefined && account.message !== null
        text: visible ? account.message : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.footnote
        color: ReferencePalette.ink
    }

    SymbolButton {
        objectName: "topUpButton"
        visible: account.signedIn
        kind: ReferenceButtonStyle.Primary
        symbol: "wallet.bifold"
        text: "Пополнить баланс"
        onClicked: account.topUp()
    }

    SymbolButton {
        objectName: "refreshButton"
        visible: account.signedIn
        symbol: "arrow.clockwise"
        text: "Обновить"
        onClicked: account.refresh()
    }

    SymbolButton {
        objectName: "signOutButton"
        visible: account.signedIn
        kind: ReferenceButtonStyle.Text
        symbol: "rectangle.portrait.and.arrow.right"
        text: "Выйти из аккаунта"
        onClicked: account.signOut()
    }
}
