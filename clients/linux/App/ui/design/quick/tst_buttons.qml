import QtQuick
import QtTest
import Neravel.Design

Item {
    id: root
    width: 600
    height: 400

    Component {
        id: buttonComponent
        ReferenceButton { text: "Подключить"; width: 300 }
    }
    Component {
        id: tallComponent
        ReferenceButton {
            kind: ReferenceButtonStyle.Connection
            width: 300
            property real labelHeight: 80
            contentItem: Rectangle { implicitWidth: 100; implicitHeight: labelHeight; color: "transparent" }
        }
    }
    Component {
        id: containerComponent
        Item {
            property int buttonKind: ReferenceButtonStyle.Primary
            property alias inner: inner
            property alias own: own
            Column {
                ReferenceButton { id: inner; text: "a" }
                ReferenceButton { id: own; text: "b"; kind: ReferenceButtonStyle.Text }
            }
        }
    }

    TestCase {
        name: "Buttons"
        when: windowShown

        function init() { Appearance.scheme = "light" }
        function cleanupTestCase() { Appearance.scheme = "light" }

        // Pixels of the image inside rect that have exactly this colour.
        function count(image, color, x0, y0, x1, y1) {
            let n = 0
            for (let y = y0; y < y1; y += 1)
                for (let x = x0; x < x1; x += 1)
                    if (Qt.colorEqual(image.pixel(x, y), color))
                        n += 1
            return n
        }

        function test_minimumHeights_data() {
            return [
                { tag: "primary", kind: ReferenceButtonStyle.Primary, height: 52 },
                { tag: "secondary", kind: ReferenceButtonStyle.Secondary, height: 52 },
                { tag: "text", kind: ReferenceButtonStyle.Text, height: 48 },
                { tag: "connection", kind: ReferenceButtonStyle.Connection, height: 52 },
            ]
        }
        function test_minimumHeights(data) {
            const b = createTemporaryObject(buttonComponent, root, { kind: data.kind })
            compare(b.height, data.height)
            compare(b.leftPadding, data.kind === ReferenceButtonStyle.Connection ? 0 : 13)
            compare(b.topPadding, data.kind === ReferenceButtonStyle.Connection ? 0 : 9)
        }

        function test_connectionGrowsWithItsLabel() {
            const b = createTemporaryObject(tallComponent, root)
            compare(b.height, 80)
            b.labelHeight = 30
            compare(b.height, 52)
            const many = createTemporaryObject(buttonComponent, root, { text: "одна\nдве\nтри\nчетыре" })
            verify(many.height > 52)
        }

        function test_primaryColoursFollowTheAppearance_data() {
            return [
                { tag: "light", scheme: "light", fill: "#00665d", text: "#ffffff" },
                { tag: "dark", scheme: "dark", fill: "#59f4e3", text: "#052725" },
            ]
        }
        function test_primaryColoursFollowTheAppearance(data) {
            const b = createTemporaryObject(buttonComponent, root, { kind: ReferenceButtonStyle.Primary, text: "ШШШШ" })
            Appearance.scheme = data.scheme
            waitForRendering(b)
            const image = grabImage(b)
            verify(Qt.colorEqual(image.pixel(20, b.height / 2), data.fill), "fill " + image.pixel(20, b.height / 2))
            verify(count(image, data.text, 100, 10, 200, 42) > 20, "text colour")
        }

        function test_opacity_data() {
            return [
                { tag: "rest", enabled: true, down: false, opacity: 1 },
                { tag: "pressed", enabled: true, down: true, opacity: 0.79 },
                { tag: "disabled", enabled: false, down: false, opacity: 0.65 },
                { tag: "disabled and pressed", enabled: false, down: true, opacity: 0.65 },
            ]
        }
        function test_opacity(data) {
            const b = createTemporaryObject(buttonComponent, root, { enabled: data.enabled, down: data.down })
            fuzzyCompare(b.opacity, data.opacity, 1e-9)
        }

        function test_textButtonTakesClicksAnywhere() {
            const b = createTemporaryObject(buttonComponent, root, { kind: ReferenceButtonStyle.Text, text: "ок" })
            spy.clear()
            spy.target = b
            spy.signalName = "clicked"
            waitForRendering(b)
            // No visible background: the corners show what is behind.
            const image = grabImage(b)
            verify(Qt.colorEqual(image.pixel(2, b.height / 2), "#ffffff"))
            mouseClick(b, 3, 3)
            mouseClick(b, b.width - 3, b.height - 3)
            mouseClick(b, 20, b.height / 2)
            compare(spy.count, 3)
        }

        function test_kindComesFromTheContainer() {
            const c = createTemporaryObject(containerComponent, root)
            compare(c.inner.effectiveKind, ReferenceButtonStyle.Primary)
            compare(c.own.effectiveKind, ReferenceButtonStyle.Text)
            const alone = createTemporaryObject(buttonComponent, root)
            compare(alone.effectiveKind, ReferenceButtonStyle.Secondary)
        }
    }

    SignalSpy { id: spy }
}
