import QtQuick
import QtTest
import Neravel.Design

Item {
    id: root
    width: 600
    height: 400

    Component {
        id: cardComponent
        ReferenceCard {
            width: 200
            contentItem: Item { implicitWidth: 200; implicitHeight: 80 }
        }
    }
    Component {
        id: rowComponent
        ReferenceRowButton {
            width: 200
            contentItem: ReferenceCard {
                contentItem: Item { implicitWidth: 200; implicitHeight: 60 }
            }
        }
    }
    Component {
        id: fieldsComponent
        Column {
            property alias first: first
            property alias second: second
            width: 240
            spacing: 10
            ReferenceField { id: first; width: 240; placeholderText: "Эл. почта" }
            ReferenceField { id: second; width: 240; text: "12345678" }
        }
    }
    SignalSpy { id: spy }

    TestCase {
        name: "CardsAndFields"
        when: windowShown

        function init() { Appearance.scheme = "light" }
        function cleanupTestCase() { Appearance.scheme = "light" }

        function pixel(item, x, y) {
            return grabImage(item).pixel(x, y)
        }

        function test_cardOutline_data() {
            return [
                { tag: "border light", scheme: "light", stroke: null, edge: "#c1cbdf", fill: "#ffffff" },
                { tag: "border dark", scheme: "dark", stroke: null, edge: "#343e56", fill: "#191d2c" },
                { tag: "given light", scheme: "light", stroke: "#ff0000", edge: "#ff0000", fill: "#ffffff" },
                { tag: "given dark", scheme: "dark", stroke: "#ff0000", edge: "#ff0000", fill: "#191d2c" },
            ]
        }
        function test_cardOutline(data) {
            Appearance.scheme = data.scheme
            const card = createTemporaryObject(cardComponent, root, { stroke: data.stroke })
            waitForRendering(card)
            compare(card.height, 80)
            verify(Qt.colorEqual(pixel(card, 100, 0), data.edge), "edge " + pixel(card, 100, 0))
            verify(Qt.colorEqual(pixel(card, 100, 40), data.fill), "fill " + pixel(card, 100, 40))
            verify(Qt.colorEqual(pixel(card, 100, 2), data.fill))
        }

        function test_rowButtonWithCardTakesClicks() {
            const row = createTemporaryObject(rowComponent, root)
            spy.clear()
            spy.target = row
            spy.signalName = "clicked"
            compare(row.height, 60)
            mouseClick(row, 100, 30)
            compare(spy.count, 1)
            row.down = true
            fuzzyCompare(row.opacity, 0.79, 1e-9)
            row.enabled = false
            row.down = false
            compare(row.opacity, 1)
        }

        function test_onlyTheFocusedFieldHasTheAccentOutline() {
            const f = createTemporaryObject(fieldsComponent, root)
            compare(f.first.height, 48)
            f.first.forceActiveFocus()
            waitForRendering(f)
            verify(Qt.colorEqual(pixel(f.first, 120, 0), "#00665d"))
            verify(Qt.colorEqual(pixel(f.second, 120, 0), "#c1cbdf"))
            verify(Qt.colorEqual(pixel(f.first, 4, 24), "#f3f5fb"), "background fill")
            mouseClick(f.second, 120, 24)
            verify(f.second.activeFocus)
            waitForRendering(f)
            verify(Qt.colorEqual(pixel(f.first, 120, 0), "#c1cbdf"))
            verify(Qt.colorEqual(pixel(f.second, 120, 0), "#00665d"))
            keyClick(Qt.Key_9)
            compare(f.second.text, "123456789")
        }
    }
}
