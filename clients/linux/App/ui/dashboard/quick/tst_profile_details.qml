import QtQuick
import QtTest
import Neravel.Design
import Neravel.Dashboard

Item {
    id: root
    width: 520
    height: 660

    SheetTestCase {
        id: test
        name: "ProfileDetails"
        stage: root

        function init() {
            start()
            rig.signIn()
            rig.setProfile("203.0.113.7:443", "h3-h2", ["1.1.1.1", "9.9.9.9"], true)
            settle()
        }

        function openDetails() {
            press(item("profileMenu"))
            tryVerify(() => item("profileMenu").menu.opened)
            settle()
            const entry = findChild(item("profileMenu").menu.contentItem, "menuItem-details")
            waitForItemPolished(entry.parent)
            mouseClick(entry)
            compare(view.sheetKind, "profile")
            settle()
            return sheet()
        }
        function detail(i) { return inSheet("detail-" + i) }

        function test_rows() {
            const s = openDetails()
            compare(s.title, "Сведения о профиле")
            compare(s.symbol, "doc.text")
            const expected = [
                ["Выход", "https://exit.example.net:8443"],
                ["Адрес подключения", "203.0.113.7:443"],
                ["Транспорт", "HTTP/3 с резервным HTTP/2"],
                ["Внутреннее имя (ECH)", "Обязательная защита"],
                ["DNS-серверы", "1.1.1.1, 9.9.9.9"],
            ]
            compare(visibleInSheet(), ["detail-0", "detail-1", "detail-2", "detail-3", "detail-4"])
            for (let i = 0; i < expected.length; ++i) {
                compare(findChild(detail(i), "detailLabel").text, expected[i][0])
                compare(findChild(detail(i), "detailValue").text, expected[i][1])
                compare(detail(i).Accessible.name, expected[i][0] + ", " + expected[i][1])
            }
            keyClick(Qt.Key_Escape)
            rig.setProfile("203.0.113.8:443", "", ["9.9.9.9"], false)
            openDetails()
            compare(findChild(detail(2), "detailValue").text, "HTTP/2")
            compare(findChild(detail(3), "detailValue").text, "Обычный TLS")
        }

        // Values are selected and copied as the user does: a drag over the text, then the copy
        // keys. The same over a label selects nothing.
        function test_valuesCanBeCopiedLabelsCannot() {
            openDetails()
            const value = findChild(detail(1), "detailValue")
            const label = findChild(detail(1), "detailLabel")
            rig.setClipboard("before")
            mouseDrag(label, 1, label.height / 2, label.contentWidth, 0)
            keySequence(StandardKey.Copy)
            wait(50)
            compare(rig.clipboardText, "before", "a label selects nothing")
            mouseDrag(value, 1, value.height / 2, value.contentWidth + 5, 0)
            compare(value.selectedText, "203.0.113.7:443")
            keySequence(StandardKey.Copy)
            tryCompare(rig, "clipboardText", "203.0.113.7:443")
            verify(value.readOnly)
        }

        function test_screenshots() {
            for (const scheme of ["light", "dark"]) {
                Appearance.scheme = scheme
                openDetails()
                picture("profile-details")
                keyClick(Qt.Key_Escape)
            }
        }
    }
}
