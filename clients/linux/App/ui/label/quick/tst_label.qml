import QtQuick
import QtQuick.Window
import QtTest
import Neravel.Design

Item {
    id: root
    width: 600
    height: 300

    ManualLabelClock { id: manualClock }

    Component {
        id: labelComponent
        ReferenceConnectionLabel {
            width: 540
            clock: manualClock
            phase: "disconnected"
            actionTitle: "Подключить"
            statusTitle: "Подключение"
            symbol: "power"
        }
    }

    TestCase {
        name: "ConnectionLabel"
        when: windowShown

        function initTestCase() {
            root.Window.window.requestActivate()
            tryVerify(() => root.Window.active)
        }
        function init() {
            Appearance.scheme = "light"
            Appearance.reduceMotion = false
        }
        function cleanupTestCase() { init() }

        function make(properties) {
            const label = createTemporaryObject(labelComponent, root, properties)
            verify(label.foreground)
            return label
        }
        function pixel(label, x, y) {
            return grabImage(label).pixel(x, y)
        }

        function test_panelColours_data() {
            return [
                { tag: "connected light", phase: "connected", scheme: "light", fill: "#d7f4e5", border: "#6ba986" },
                { tag: "connected dark", phase: "connected", scheme: "dark", fill: "#193d32", border: "#478f73" },
                { tag: "scanning light", phase: "connecting", scheme: "light", fill: "#d7f0eb", border: "#78a59d" },
                { tag: "scanning dark", phase: "reconnecting", scheme: "dark", fill: "#16343d", border: "#407c80" },
                { tag: "resting light", phase: "disconnected", scheme: "light", fill: "#00665d", border: "#00665d" },
                { tag: "failed dark", phase: "failed", scheme: "dark", fill: "#59f4e3", border: "#59f4e3" },
                { tag: "blocked dark", phase: "blocked", scheme: "dark", fill: "#191d2c", border: "#343e56" },
            ]
        }
        function test_panelColours(data) {
            Appearance.scheme = data.scheme
            const label = make({ phase: data.phase })
            compare(label.height, 74)
            // At the start of an effect its band lies outside the panel.
            verify(Qt.colorEqual(pixel(label, 520, 37), data.fill), "fill " + pixel(label, 520, 37))
            verify(Qt.colorEqual(pixel(label, 270, 0), data.border), "border " + pixel(label, 270, 0))
        }

        function test_eyeDiscAndCheckBadge_data() {
            return [
                { tag: "light", scheme: "light", tint: "#16704e" },
                { tag: "dark", scheme: "dark", tint: "#72efaa" },
            ]
        }
        function test_eyeDiscAndCheckBadge(data) {
            Appearance.scheme = data.scheme
            // Scanning at 0 s: the eye opened to a quarter, the disc shows above and below it.
            const scanning = make({ phase: "connecting" })
            const eye = scanning.iconRect
            verify(Qt.colorEqual(pixel(scanning, eye.x + 22, eye.y + 9), "#14141c"))
            verify(Qt.colorEqual(pixel(scanning, eye.x + 22, eye.y + 35), "#14141c"))
            // Connected at rest: the check badge's circle in the connected tint.
            const connected = make({ phase: "connected" })
            const box = connected.iconRect
            verify(Qt.colorEqual(pixel(connected, box.x + 33, box.y + 37), data.tint),
                   "badge " + pixel(connected, box.x + 33, box.y + 37))
        }

        function test_redrawsOnlyWhileAnEffectRuns() {
            const label = make({ phase: "disconnected" })
            verify(!label.redrawing)
            label.phase = "connecting"
            verify(label.redrawing)
            compare(label.redrawInterval, 34)
            compare(label.effectStart, manualClock.now)
            Appearance.reduceMotion = true
            compare(label.redrawInterval, 50)
            compare(label.effectStart, manualClock.now)
            manualClock.advance(0.6)
            verify(label.redrawing)
            manualClock.advance(0.02)
            verify(!label.redrawing)
            compare(label.effectPhase, "")
            manualClock.advance(5)
            Appearance.reduceMotion = false
            verify(label.redrawing)
            compare(label.effectStart, manualClock.now)
            label.phase = "connected"
            compare(label.confirmationTitle, "Подключение")
            verify(label.redrawing)
            manualClock.advance(1.15)
            verify(!label.redrawing)
            compare(label.confirmationTitle, "")
            label.phase = "disconnected"
            verify(!label.redrawing)
        }

        function test_leavingTheScreenDropsTheEffect() {
            const label = make({ phase: "connecting" })
            manualClock.advance(1)
            label.visible = false
            verify(!label.redrawing)
            compare(label.effectPhase, "")
            manualClock.advance(1)
            label.visible = true
            compare(label.effectPhase, "connecting")
            compare(label.effectStart, manualClock.now)
        }

        function test_accessibilityName() {
            const label = make({ phase: "connecting", actionTitle: "Отменить" })
            compare(label.Accessible.name, "Подключение, Отменить")
            label.phase = "blocked"
            compare(label.Accessible.name, "Подключение, Отменить")
            label.phase = "disconnected"
            label.actionTitle = "Подключить"
            compare(label.Accessible.name, "Подключить")
            label.phase = "failed"
            compare(label.Accessible.name, "Подключить")
        }

        function test_longTitlesGrowTheLabel() {
            const label = make({ phase: "blocked", width: 320,
                                 statusTitle: "Подключение заблокировано сетью этого устройства, смените сеть или попробуйте позже" })
            verify(label.height > 100, label.height)
            label.statusTitle = "Заблокировано"
            compare(label.height, 74)
        }

        function test_connectionButtonGrowsWithTheLabel() {
            const button = createTemporaryObject(buttonComponent, root)
            compare(button.height, 74)
            button.contentItem.statusTitle = "Очень длинный заголовок состояния, который займёт несколько строк на узкой кнопке"
            verify(button.height > 100)
        }
    }

    Component {
        id: buttonComponent
        ReferenceButton {
            width: 320
            kind: ReferenceButtonStyle.Connection
            contentItem: ReferenceConnectionLabel {
                clock: manualClock
                phase: "blocked"
                actionTitle: "Отключить"
                statusTitle: "Заблокировано"
                symbol: "exclamationmark.triangle"
            }
        }
    }
}
