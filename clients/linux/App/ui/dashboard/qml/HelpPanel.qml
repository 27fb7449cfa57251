// The help page of the dashboard: the heading and one card of five rows, to the support chat,
// the how-to sheet, the downloads page, the journal sheet and the sharing of the journal file.
// The same whether or not anyone is signed in; it keeps no state.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

ColumnLayout {
    id: panel
    objectName: "helpPanel"
    required property var dashboard
    readonly property string supportSubtitle: "Telegram · @" + dashboard.supportHandle
    spacing: 16

    // The separator between two rows.
    component Rule: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: ReferencePalette.border
        Accessible.ignored: true
    }

    // A row that opens something when clicked.
    component HelpLink: ReferenceRowButton {
        id: button
        property alias title: label.title
        property alias subtitle: label.subtitle
        property alias symbol: label.symbol
        property alias external: label.external
        contentItem: HelpRow { id: label }
        Accessible.name: title + ", " + subtitle
    }

    Text {
        objectName: "helpHeading"
        Layout.topMargin: 16
        text: "Помощь"
        textFormat: Text.PlainText
        font.family: TextStyle.largeTitle.family
        font.pixelSize: TextStyle.largeTitle.pixelSize
        font.weight: Font.Bold
        font.letterSpacing: -0.8
        color: ReferencePalette.ink
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    ReferenceCard {
        objectName: "helpCard"
        Layout.bottomMargin: 16
        leftPadding: 12
        rightPadding: 12

        contentItem: ColumnLayout {
            spacing: 0

            HelpLink {
                objectName: "helpRow-support"
                title: "Поддержка"
                subtitle: panel.supportSubtitle
                symbol: "headphones"
                onClicked: panel.dashboard.helpSelected("support")
            }
            Rule {}
            HelpLink {
                objectName: "helpRow-howTo"
                title: "Как подключиться"
                subtitle: "Вход, выбор сервера и подключение"
                symbol: "questionmark.circle"
                onClicked: panel.dashboard.helpSelected("howTo")
            }
            Rule {}
            HelpLink {
                objectName: "helpRow-downloads"
                title: "Клиенты для других ОС"
                subtitle: "Страница загрузок Neravel"
                symbol: "globe"
                external: true
                onClicked: panel.dashboard.helpSelected("downloads")
            }
            Rule {}
            HelpLink {
                objectName: "helpRow-journal"
                title: "Журнал диагностики"
                subtitle: "События подключения"
                symbol: "doc.text"
                onClicked: panel.dashboard.helpSelected("journal")
            }
            Rule {}
            JournalShareButton {
                objectName: "helpRow-share"
                dashboard: panel.dashboard
                accessibleName: "Поделиться журналом, Файл JSONL"
                label: Component {
                    HelpRow {
                        title: "Поделиться журналом"
                        subtitle: "Файл JSONL"
                        symbol: "square.and.arrow.up"
                    }
                }
            }
        }
    }
}
