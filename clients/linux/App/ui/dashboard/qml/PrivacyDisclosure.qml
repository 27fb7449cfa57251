// What the account service, the VPN server and the journal see and keep, and the privacy
// policy link when the setting names an https page.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design
import Neravel.Dashboard

ColumnLayout {
    id: disclosure
    objectName: "privacyDisclosure"

    required property var dashboard

    spacing: 12
    Layout.fillWidth: true

    ConnectionLinks { id: links; dashboard: disclosure.dashboard }

    component Heading: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.headline
        color: ReferencePalette.ink
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    component Paragraph: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.body
        color: ReferencePalette.ink
    }

    Heading { objectName: "disclosureText-1"; text: "Выдача ключа" }
    Paragraph {
        objectName: "disclosureText-2"
        text: "Сервис аккаунта получает почту или Telegram ID и проверяет одноразовый код. Приложение запрашивает баланс и доступные серверы. Для выбранного сервера используется ключ подписки. Сеанс аккаунта и профили хранятся в Связке ключей на устройстве. При пополнении сервис создаёт ссылку для оплаты в браузере."
    }
    Heading { objectName: "disclosureText-3"; text: "Передача трафика" }
    Paragraph {
        objectName: "disclosureText-4"
        text: "При подключении сервер обрабатывает ключ доступа и трафик, который идёт через VPN, чтобы установить соединение и доставить пакеты. Прямые соединения идут через сеть устройства."
    }
    Heading { objectName: "disclosureText-5"; text: "Диагностика" }
    Paragraph {
        objectName: "disclosureText-6"
        text: "Журнал на устройстве хранится до 30 дней. Он содержит сведения о состоянии соединения, ошибках и объёме переданных данных. Вы сами выбираете, кому отправить журнал."
    }

    T.AbstractButton {
        id: policy
        objectName: "privacyPolicyLink"
        visible: links.privacyPolicyURL !== ""
        text: "Политика конфиденциальности"
        padding: 0
        implicitWidth: implicitContentWidth
        implicitHeight: Math.max(24, implicitContentHeight)
        focusPolicy: Qt.StrongFocus
        opacity: down ? 0.79 : 1
        Accessible.role: Accessible.Link
        Accessible.name: text
        contentItem: Text {
            text: policy.text
            textFormat: Text.PlainText
            font: TextStyle.body
            color: ReferencePalette.accent
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: links.openPrivacyPolicy()
    }
}
