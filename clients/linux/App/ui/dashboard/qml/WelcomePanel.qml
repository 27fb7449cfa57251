// The panel of a signed-out user: the two ways to sign in, the support link, the privacy link
// until a sign-in button was once pressed, and the latest account message.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design
import Neravel.Dashboard

ColumnLayout {
    id: panel
    objectName: "welcomePanel"
    required property var dashboard
    spacing: 9

    WelcomePanelModel { id: model; dashboard: panel.dashboard }

    ReferenceButton {
        id: email
        objectName: "emailSignIn"
        kind: ReferenceButtonStyle.Primary
        text: "Войти через email"
        contentItem: IconLabel { button: email; symbol: "envelope" }
        onClicked: model.signIn(false)
    }

    ReferenceButton {
        id: telegram
        objectName: "telegramSignIn"
        kind: ReferenceButtonStyle.Secondary
        text: "Войти через Telegram"
        contentItem: IconLabel { button: telegram; symbol: "paperplane" }
        onClicked: model.signIn(true)
    }

    SupportLink {
        dashboard: panel.dashboard
        Layout.topMargin: 3
    }

    T.AbstractButton {
        id: privacy
        objectName: "privacyLink"
        visible: model.privacyLinkShown
        text: "Конфиденциальность VPN"
        Layout.fillWidth: true
        implicitHeight: Math.max(44, privacyText.implicitHeight)
        padding: 0
        focusPolicy: Qt.StrongFocus
        opacity: down ? 0.79 : 1
        Accessible.role: Accessible.Button
        Accessible.name: text
        contentItem: Text {
            id: privacyText
            text: privacy.text
            textFormat: Text.PlainText
            font: ReferenceTypography.weighted(TextStyle.footnote, Font.DemiBold)
            color: ReferencePalette.muted
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: model.openPrivacy()
    }

    Text {
        objectName: "accountMessage"
        visible: model.accountMessage !== undefined && model.accountMessage !== null
        text: visible ? model.accountMessage : ""
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: TextStyle.footnote
        color: ReferencePalette.muted
    }
}
