// How to get connected, in three paragraphs, then the privacy disclosure.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-help"

    required property var dashboard

    title: "Как подключиться"
    symbol: "questionmark.circle"

    component Paragraph: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: TextStyle.body
        color: ReferencePalette.ink
    }

    Paragraph {
        objectName: "helpText-1"
        text: "Войдите по почте или Telegram ID, введите код и выберите сервер под кнопкой подключения. Приложение сохранит выданный профиль в Связке ключей. Для подключения нужен положительный баланс."
    }
    Paragraph {
        objectName: "helpText-2"
        text: "Если у вас уже есть клиентский файл, нажмите «Импортировать профиль из файла», проверьте DNS и сохраните настройки. Для отдельного client.json приложение при необходимости запросит PEM."
    }
    Paragraph {
        objectName: "helpText-3"
        text: "Нажмите «Подключить VPN» и разрешите системе добавить конфигурацию VPN. Отключиться можно на главном экране."
    }
    Rectangle {
        objectName: "helpDivider"
        Layout.fillWidth: true
        implicitHeight: 1
        color: ReferencePalette.border
        Accessible.ignored: true
    }
    Text {
        objectName: "helpPrivacyHeading"
        Layout.fillWidth: true
        text: "Конфиденциальность VPN"
        textFormat: Text.PlainText
        font: TextStyle.headline
        color: ReferencePalette.ink
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    PrivacyDisclosure { dashboard: sheet.dashboard }
}
