// Every component of the interface on one window, one scene at a time.
import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Neravel.Design
import Neravel.Gallery

Window {
    id: window

    property string scene: "buttons"
    readonly property var scenes: ({
        "buttons": buttons, "card": card, "fields": fields, "badges": badges, "server-texts": serverTexts,
        "symbols": symbols, "sheet-short": sheetShort, "sheet-scrolling": sheetScrolling,
        "label-phases": labelPhases, "label-scanning": labelScanning, "label-success": labelSuccess,
        "label-glows": labelGlows, "label-long": labelLong, "label-live": labelLive,
    })
    readonly property var sceneNames: Object.keys(scenes)
    readonly property bool fullSize: scene.startsWith("sheet")

    // The part of the window a screenshot keeps; the window itself stays tall enough for all.
    readonly property real shotHeight: fullSize ? 560 : Math.max(120, (loader.item ? loader.item.implicitHeight : 0) + 48)

    title: "Neravel gallery"
    width: 560
    height: 1000
    color: ReferencePalette.background

    // Puts a scene in the state its screenshot shows.
    function prepare() {
        if (loader.item && loader.item.prepare)
            loader.item.prepare()
    }

    Loader {
        id: loader
        x: 24
        y: 24
        width: window.width - 48
        height: window.fullSize ? window.shotHeight - 48 : implicitHeight
        sourceComponent: window.scenes[window.scene]
    }

    component Caption: Text {
        font: ReferenceTypography.caption
        color: ReferencePalette.muted
    }

    Component {
        id: buttons
        GridLayout {
            columns: 4
            columnSpacing: 12
            rowSpacing: 12
            Caption { text: "" }
            Caption { text: "в покое" }
            Caption { text: "нажата" }
            Caption { text: "отключена" }
            Repeater {
                model: [
                    { name: "primary", kind: ReferenceButtonStyle.Primary, text: "Войти" },
                    { name: "secondary", kind: ReferenceButtonStyle.Secondary, text: "Отмена" },
                    { name: "text", kind: ReferenceButtonStyle.Text, text: "Подробнее" },
                    { name: "connection", kind: ReferenceButtonStyle.Connection, text: "Подключить" },
                ]
                delegate: Repeater {
                    required property var modelData
                    model: 4
                    delegate: Loader {
                        required property int index
                        Layout.fillWidth: index > 0
                        Layout.preferredWidth: index > 0 ? 150 : 70
                        sourceComponent: index === 0 ? kindName : button
                        Component {
                            id: kindName
                            Caption { text: modelData.name }
                        }
                        Component {
                            id: button
                            ReferenceButton {
                                kind: modelData.kind
                                text: modelData.text
                                down: index === 2
                                enabled: index !== 3
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: card
        ColumnLayout {
            spacing: 16
            ReferenceCard {
                contentItem: ColumnLayout {
                    spacing: 6
                    Text { Layout.margins: 16; Layout.bottomMargin: 0; text: "Баланс"; font: ReferenceTypography.caption; color: ReferencePalette.muted }
                    Text { Layout.margins: 16; Layout.topMargin: 0; text: "1 250 ₽"; font: ReferenceTypography.weighted(ReferenceTypography.title, Font.Bold); color: ReferencePalette.ink }
                }
            }
            ReferenceCard {
                stroke: ReferencePalette.connectedBorder
                contentItem: RowLayout {
                    spacing: 12
                    ReferenceServerBadge { Layout.margins: 14; Layout.rightMargin: 0; flag: "neravel-flag-nl" }
                    Text { Layout.fillWidth: true; text: "Обводка своего цвета"; font: ReferenceTypography.body; color: ReferencePalette.ink }
                    SystemSymbol { Layout.rightMargin: 14; name: "chevron.right"; size: 16; color: ReferencePalette.muted }
                }
            }
        }
    }

    Component {
        id: fields
        ColumnLayout {
            spacing: 12
            function prepare() { focused.forceActiveFocus() }
            Caption { text: "с фокусом" }
            ReferenceField { id: focused; Layout.fillWidth: true; text: "user@example.ru" }
            Caption { text: "без фокуса" }
            ReferenceField { Layout.fillWidth: true; placeholderText: "Код из письма" }
            ReferenceField { Layout.fillWidth: true; text: "12345678" }
        }
    }

    Component {
        id: badges
        GridLayout {
            columns: 2
            columnSpacing: 14
            rowSpacing: 10
            Repeater {
                model: [
                    { flag: "neravel-flag-de", fallback: "server.rack", what: "флаг Германии" },
                    { flag: "neravel-flag-gb-eng", fallback: "server.rack", what: "флаг Англии" },
                    { flag: null, fallback: "server.rack", what: "без флага: server.rack" },
                    { flag: "neravel-flag-zz", fallback: "server.rack", what: "нет такого изображения" },
                    { flag: null, fallback: "globe", what: "без флага: globe" },
                    { flag: null, fallback: "bolt.fill", what: "без флага: bolt.fill" },
                ]
                delegate: RowLayout {
                    required property var modelData
                    Layout.columnSpan: 2
                    spacing: 12
                    ReferenceServerBadge { flag: modelData.flag; fallback: modelData.fallback }
                    ReferenceServerBadge { flag: modelData.flag; fallback: modelData.fallback; size: 18 }
                    Text { text: modelData.what; font: ReferenceTypography.body; color: ReferencePalette.ink }
                }
            }
        }
    }

    Component {
        id: serverTexts
        ColumnLayout {
            spacing: 14
            Repeater {
                model: [
                    { title: "Германия", metrics: "\n24 мс · HTTP/3", description: "Автоматический выбор", locked: false },
                    { title: "Германия", metrics: "\n24 мс · HTTP/3", description: "Автоматический выбор", locked: true },
                    { title: "Нидерланды", metrics: "", description: null, locked: true },
                    { title: "Очень длинное название сервера, которое не помещается в две строки текста", metrics: " · 31 мс", description: "Сервер подписки", locked: false },
                ]
                delegate: ReferenceCard {
                    required property var modelData
                    contentItem: Item {
                        implicitHeight: serverText.implicitHeight + 24
                        ReferenceServerText {
                            id: serverText
                            x: 12
                            y: 12
                            width: parent.width - 24
                            title: modelData.title
                            metrics: modelData.metrics
                            description: modelData.description
                            locked: modelData.locked
                        }
                    }
                }
            }
        }
    }

    Component {
        id: symbols
        GridLayout {
            columns: 2
            columnSpacing: 16
            rowSpacing: 6
            Repeater {
                model: ["power", "shield", "chevron.right", "chevron.left", "questionmark.circle", "slider.horizontal.3",
                        "person", "server.rack", "envelope", "paperplane", "headphones", "wallet.bifold",
                        "exclamationmark.triangle", "arrow.clockwise", "bolt.fill", "lock", "globe", "doc.text",
                        "square.and.arrow.up", "square.and.arrow.down", "arrow.up.right", "checkmark",
                        "checkmark.shield", "xmark", "info.circle", "rectangle.portrait.and.arrow.right"]
                delegate: RowLayout {
                    required property string modelData
                    spacing: 8
                    SystemSymbol { name: modelData; size: 24; color: ReferencePalette.accent }
                    SystemSymbol { name: modelData; size: 24; weight: Font.Bold; color: ReferencePalette.ink }
                    SystemSymbol { name: modelData; size: 13; color: ReferencePalette.muted }
                    Caption { text: modelData }
                }
            }
        }
    }

    component SheetScene: Item {
        id: sheetScene
        property Component sheet
        property real scrollTo: 0
        function prepare() {
            const panel = layer.present(sheetScene.sheet)
            const scroller = findScroller(panel)
            if (scroller)
                scroller.contentY = scrollTo
        }
        function findScroller(item) {
            if (!item)
                return null
            if (item.objectName === "sheetScroller")
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findScroller(item.children[i])
                if (found)
                    return found
            }
            return null
        }
        Column {
            spacing: 8
            Text { text: "Под листом"; font: ReferenceTypography.heading; color: ReferencePalette.ink }
            ReferenceButton { width: 300; text: "Кнопка под листом"; kind: ReferenceButtonStyle.Primary }
        }
        SheetLayer { id: layer }
    }

    Component {
        id: sheetShort
        SheetScene {
            sheet: Component {
                SheetPanel {
                    title: "Сведения о профиле"
                    symbol: "doc.text"
                    Text { Layout.fillWidth: true; wrapMode: Text.Wrap; text: "Выход: Германия\nТранспорт: HTTP/3"; font: ReferenceTypography.body; color: ReferencePalette.ink }
                    ReferenceButton { text: "Поделиться" }
                    ReferenceButton { text: "Сохранить"; kind: ReferenceButtonStyle.Primary }
                }
            }
        }
    }

    Component {
        id: sheetScrolling
        SheetScene {
            scrollTo: 180
            sheet: Component {
                SheetPanel {
                    title: "Журнал диагностики"
                    symbol: "doc.text"
                    Repeater {
                        model: 14
                        Text {
                            required property int index
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "2025-01-0" + (index % 9 + 1) + " 12:0" + (index % 10) + " vpn_state {\"phase\": \"connecting\"}"
                            font: ReferenceTypography.caption
                            color: ReferencePalette.ink
                        }
                    }
                    ReferenceButton { text: "Экспорт" }
                }
            }
        }
    }

    readonly property var phaseTexts: ({
        "disconnected": { status: "VPN отключён", action: "Подключить", symbol: "power" },
        "connecting": { status: "Подключение", action: "Отменить", symbol: "power" },
        "connected": { status: "VPN подключён", action: "Отключить", symbol: "power" },
        "reconnecting": { status: "Восстановление", action: "Отключить", symbol: "power" },
        "disconnecting": { status: "Отключение", action: "Подождите", symbol: "power" },
        "blocked": { status: "Подключение заблокировано", action: "Отключить", symbol: "exclamationmark.triangle" },
        "failed": { status: "Ошибка подключения", action: "Повторить", symbol: "arrow.clockwise" },
    })

    component Still: ColumnLayout {
        id: still
        property string phase: "disconnected"
        property real elapsed: -1
        property string outgoingTitle: ""
        property bool reduceMotion: false
        property string caption: phase
        spacing: 4
        Caption { text: still.caption }
        LabelStill {
            Layout.fillWidth: true
            phase: still.phase
            actionTitle: window.phaseTexts[still.phase].action
            statusTitle: window.phaseTexts[still.phase].status
            symbol: window.phaseTexts[still.phase].symbol
            elapsed: still.elapsed
            outgoingTitle: still.outgoingTitle
            reduceMotion: still.reduceMotion
        }
    }

    Component {
        id: labelPhases
        ColumnLayout {
            spacing: 8
            Repeater {
                model: ["disconnected", "connecting", "connected", "reconnecting", "disconnecting", "blocked", "failed"]
                delegate: Still { required property string modelData; phase: modelData }
            }
        }
    }

    Component {
        id: labelScanning
        ColumnLayout {
            spacing: 8
            Repeater {
                model: [0, 0.26, 0.63, 1.26, 1.89]
                delegate: Still { required property real modelData; phase: "connecting"; elapsed: modelData; caption: "скан, " + modelData + " с" }
            }
        }
    }

    Component {
        id: labelSuccess
        ColumnLayout {
            spacing: 8
            Repeater {
                model: [0, 0.2, 0.5, 0.8, 1.15]
                delegate: Still {
                    required property real modelData
                    phase: "connected"; elapsed: modelData; outgoingTitle: "Подключение"; caption: "успех, " + modelData + " с"
                }
            }
        }
    }

    Component {
        id: labelGlows
        ColumnLayout {
            spacing: 8
            Still { phase: "connecting"; reduceMotion: true; elapsed: 0; caption: "свечение скана, 0 с" }
            Still { phase: "connecting"; reduceMotion: true; elapsed: 0.3; caption: "свечение скана, 0.3 с" }
            Still { phase: "connected"; reduceMotion: true; elapsed: 0; caption: "свечение успеха, 0 с" }
            Still { phase: "connected"; reduceMotion: true; elapsed: 0.5; caption: "свечение успеха, 0.5 с" }
        }
    }

    Component {
        id: labelLong
        ColumnLayout {
            spacing: 8
            Caption { text: "длинный заголовок, 360 точек" }
            LabelStill {
                Layout.preferredWidth: 360
                phase: "blocked"
                statusTitle: "Подключение заблокировано сетью этого устройства"
                actionTitle: "Отключить"
                symbol: "exclamationmark.triangle"
            }
        }
    }

    // The real label in a connection button, on a clock moved by hand.
    Component {
        id: labelLive
        ColumnLayout {
            spacing: 8
            function prepare() { liveClock.advance(0.5) }
            ManualLabelClock { id: liveClock }
            Caption { text: "кнопка подключения, скан через 0.5 с" }
            ReferenceButton {
                kind: ReferenceButtonStyle.Connection
                contentItem: ReferenceConnectionLabel {
                    clock: liveClock
                    phase: "connecting"
                    actionTitle: "Отменить"
                    statusTitle: "Подключение"
                    symbol: "power"
                }
            }
        }
    }
}
