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
        name: "HelpPanel"
        stage: root

        readonly property var rowNames: ["helpRow-support", "helpRow-howTo", "helpRow-downloads", "helpRow-journal", "helpRow-share"]

        function init() { start() }

        function openHelp(signedIn) {
            if (signedIn) {
                rig.signIn()
                settle()
                mouseClick(item("helpTab"))
            } else {
                mouseClick(item("helpButton"))
            }
            verify(shown(item("helpPanel")))
            settle()
        }
        // Title, subtitle and trailing symbol of each row.
        function rows() {
            return rowNames.map(n => {
                const r = item(n)
                return [findChild(r, "rowTitle").text, findChild(r, "rowSubtitle").text, findChild(r, "rowTrailing").name]
            })
        }
        function rowButton(name) {
            const r = item(name)
            return name === "helpRow-share" ? r.button : r
        }

        function test_theSameRowsSignedInOrOut() {
            const expected = [
                ["Поддержка", "Telegram · @neravel_support", "chevron.right"],
                ["Как подключиться", "Вход, выбор сервера и подключение", "chevron.right"],
                ["Клиенты для других ОС", "Страница загрузок Neravel", "arrow.up.right"],
                ["Журнал диагностики", "События подключения", "chevron.right"],
                ["Поделиться журналом", "Файл JSONL", "chevron.right"],
            ]
            openHelp(false)
            compare(item("helpHeading").text, "Помощь")
            compare(rows(), expected)
            mouseClick(item("helpButton"))
            openHelp(true)
            compare(rows(), expected)
            // A row is at least 55 points high and spans the card.
            for (const n of rowNames) {
                verify(rowButton(n).height >= 55, n)
                compare(item(n).width, item("helpCard").width - 24)
            }
        }

        function test_whatTheRowsOpen() {
            openHelp(true)
            press(item("helpRow-support"))
            tryVerify(() => rig.openerCalls().indexOf("open https://t.me/neravel_support") >= 0, 10000)
            press(item("helpRow-downloads"))
            tryVerify(() => rig.openerCalls().indexOf("open https://neravel.app/download") >= 0, 10000)
            compare(rig.openerCalls().length, 2)

            // The journal events come before their sheets.
            press(item("helpRow-howTo"))
            compare(view.sheetID, "help")
            compare(rig.countsAtSheet("help"), [1, 0])
            keyClick(Qt.Key_Escape)
            verify(shown(item("helpPanel")), "the panel stays behind its sheets")
            press(item("helpRow-journal"))
            compare(view.sheetID, "journal")
            compare(rig.countsAtSheet("journal"), [1, 1])
            compare(rig.journalLines("ui_help").filter(l => l.indexOf("\"phase\":\"opened\"") >= 0).length, 1)
            compare(rig.journalLines("ui_diagnostics").filter(l => l.indexOf("\"phase\":\"opened\"") >= 0).length, 1)
            tryVerify(() => !sheet().model.loading, 10000)
            keyClick(Qt.Key_Escape)

            // The share row offers the journal file like the sheet's control.
            press(rowButton("helpRow-share"))
            const dialog = item("helpRow-share").dialog
            tryVerify(() => dialog.visible, 10000)
            compare(dialog.title, "Журнал Neravel VPN")
            dialog.reject()
            tryVerify(() => !item("helpRow-share").report.working)
            compare(rig.count("ui_export"), 1)
        }

        function test_theLinkSettings() {
            start("NeravelSupportURL = https://t.me/help_desk\nNeravelSupportHandle = help_desk\nNeravelDownloadsURL = https://example.org/clients\n")
            openHelp(false)
            compare(findChild(item("helpRow-support"), "rowSubtitle").text, "Telegram · @help_desk")
            press(item("helpRow-support"))
            press(item("helpRow-downloads"))
            tryVerify(() => rig.openerCalls().length === 2, 10000)
            compare(rig.openerCalls(), ["open https://t.me/help_desk", "open https://example.org/clients"])

            // A downloads setting that is no absolute address gives the build's own.
            start("NeravelDownloadsURL = downloads\n")
            openHelp(false)
            press(item("helpRow-downloads"))
            tryVerify(() => rig.openerCalls().length === 1, 10000)
            compare(rig.openerCalls(), ["open https://neravel.app/download"])
        }

        function test_whatAScreenReaderReads() {
            openHelp(false)
            compare(item("helpHeading").Accessible.role, Accessible.Heading)
            const names = [
                "Поддержка, Telegram · @neravel_support",
                "Как подключиться, Вход, выбор сервера и подключение",
                "Клиенты для других ОС, Страница загрузок Neravel",
                "Журнал диагностики, События подключения",
                "Поделиться журналом, Файл JSONL",
            ]
            for (let i = 0; i < rowNames.length; ++i) {
                const b = rowButton(rowNames[i])
                compare(b.Accessible.role, Accessible.Button, rowNames[i])
                compare(b.Accessible.name, names[i])
                // Its texts are read as the row, its symbols not at all.
                for (const part of ["rowTitle", "rowSubtitle", "rowTrailing"])
                    verify(findChild(item(rowNames[i]), part).Accessible.ignored, rowNames[i] + " " + part)
            }
            const card = item("helpCard").contentItem
            let rules = 0
            for (let i = 0; i < card.children.length; ++i) {
                const c = card.children[i]
                if (c.objectName === "") {
                    verify(c.Accessible.ignored, "a rule")
                    compare(c.height, 1)
                    ++rules
                }
            }
            compare(rules, 4)
        }

        function test_screenshots() {
            for (const scheme of ["light", "dark"]) {
                Appearance.scheme = scheme
                start()
                openHelp(false)
                picture("help-signed-out")
                mouseClick(item("helpButton"))
                openHelp(true)
                picture("help-signed-in")
            }
        }
    }
}
