// The link to the service's support chat, drawn like the other text buttons.
import QtQuick
import Neravel.Design
import Neravel.Dashboard

ReferenceButton {
    id: link
    objectName: "supportLink"

    required property var dashboard

    kind: ReferenceButtonStyle.Text
    text: "Поддержка"
    Accessible.role: Accessible.Link
    Accessible.description: "Открывает чат поддержки в Telegram"
    contentItem: IconLabel { button: link; symbol: "headphones" }
    onClicked: links.openSupport()

    ConnectionLinks { id: links; dashboard: link.dashboard }
}
