import QtQuick
import QtTest
import Neravel.Design

Item {
    id: root
    width: 900
    height: 700

    SheetLayer { id: layer }

    Component {
        id: plainSheet
        SheetPanel { title: "Сведения" }
    }
    Component {
        id: tallSheet
        SheetPanel {
            title: "Журнал диагностики"
            symbol: "doc.text"
            closeTitle: "Отмена"
            property alias plain: plain
            property alias own: own
            ReferenceButton { id: plain; text: "Экспорт" }
            ReferenceButton { id: own; text: "Сохранить"; kind: ReferenceButtonStyle.Primary }
            Rectangle { implicitWidth: 100; implicitHeight: 1500; color: "transparent" }
        }
    }
    SignalSpy { id: spy }

    TestCase {
        name: "SheetPanel"
        when: windowShown

        function init() {
            Appearance.scheme = "light"
            root.width = 900
            root.height = 700
        }
        function cleanup() { layer.dismissSheet() }
        function cleanupTestCase() { Appearance.scheme = "light" }

        function test_defaults() {
            const panel = layer.present(plainSheet)
            compare(findChild(panel, "sheetSymbol").name, "info.circle")
            const close = findChild(panel, "closeButton")
            compare(close.Accessible.name, "Закрыть")
            compare(close.width, 44)
            compare(findChild(panel, "sheetTile").width, 40)
            compare(panel.implicitWidth, 470)
            compare(panel.implicitHeight, 400)
        }

        function test_sizes_data() {
            return [
                { tag: "free to choose", w: 900, h: 700, pw: 470, ph: 400 },
                { tag: "small window", w: 300, h: 200, pw: 340, ph: 270 },
                { tag: "between", w: 400, h: 300, pw: 400, ph: 300 },
            ]
        }
        function test_sizes(data) {
            root.width = data.w
            root.height = data.h
            const panel = layer.present(plainSheet)
            const frame = findChild(panel, "sheetFrame")
            compare(frame.width, data.pw)
            compare(frame.height, data.ph)
        }

        function test_neverLaidOutBelowItsMinimum() {
            const panel = createTemporaryObject(plainSheet, root, { width: 200, height: 100 })
            const frame = findChild(panel, "sheetFrame")
            compare(frame.width, 340)
            compare(frame.height, 270)
            panel.width = 1200
            panel.height = 900
            compare(frame.width, 1200)
            compare(frame.height, 900)
        }

        function test_escapeClosesLikeTheButton_data() {
            return [{ tag: "escape", escape: true }, { tag: "button", escape: false }]
        }
        function test_escapeClosesLikeTheButton(data) {
            spy.clear()
            spy.target = layer
            spy.signalName = "dismissed"
            const panel = layer.present(tallSheet)
            waitForRendering(panel)
            if (data.escape)
                keyClick(Qt.Key_Escape)
            else
                mouseClick(findChild(panel, "closeButton"))
            compare(spy.count, 1)
            compare(layer.sheet, null)
            verify(!layer.visible)
        }

        function test_tallContentScrollsUnderAFixedHeader() {
            const panel = layer.present(tallSheet)
            const scroller = findChild(panel, "sheetScroller")
            const header = findChild(panel, "sheetHeader")
            verify(scroller.contentHeight > scroller.height)
            verify(findChild(panel, "sheetScrollBar").size < 1)
            waitForRendering(panel)
            const before = header.mapToItem(root, 0, 0)
            const titleBefore = findChild(panel, "sheetTitle").mapToItem(root, 0, 0)
            mouseDrag(scroller, scroller.width / 2, scroller.height - 20, 0, -250)
            tryVerify(() => scroller.contentY > 100)
            const after = header.mapToItem(root, 0, 0)
            compare(after.y, before.y)
            compare(findChild(panel, "sheetTitle").mapToItem(root, 0, 0).y, titleBefore.y)
        }

        function test_buttonsInsideAreSecondaryUnlessSet() {
            const panel = layer.present(tallSheet)
            compare(panel.plain.effectiveKind, ReferenceButtonStyle.Secondary)
            compare(panel.own.effectiveKind, ReferenceButtonStyle.Primary)
            compare(panel.plain.width, panel.own.width)
            compare(findChild(panel, "closeButton").Accessible.name, "Отмена")
            compare(findChild(panel, "sheetSymbol").name, "doc.text")
        }

        function test_darkSurfaceFillsThePanel() {
            Appearance.scheme = "dark"
            const panel = layer.present(plainSheet)
            waitForRendering(panel)
            const frame = findChild(panel, "sheetFrame")
            // Sampled from the whole window, at the frame's place in it.
            const image = grabImage(root)
            function at(item, x, y) {
                const p = item.mapToItem(root, x, y)
                return image.pixel(p.x, p.y)
            }
            for (const p of [[1, 1], [frame.width - 2, 1], [1, frame.height - 2], [frame.width - 2, frame.height - 2],
                             [frame.width / 2, frame.height - 5]])
                verify(Qt.colorEqual(at(frame, p[0], p[1]), "#191d2c"), p + " " + at(frame, p[0], p[1]))
            // The separator in the border colour, the close button on the background colour.
            verify(Qt.colorEqual(at(findChild(panel, "sheetSeparator"), 10, 0), "#343e56"))
            verify(Qt.colorEqual(at(findChild(panel, "closeButton"), 4, 22), "#10111a"))
        }
    }
}
