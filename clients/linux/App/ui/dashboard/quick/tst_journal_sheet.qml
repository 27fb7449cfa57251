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
        name: "JournalSheet"
        stage: root

        function init() { start() }

        function openJournal() {
            view.presentSheet("journal")
            compare(view.sheetKind, "journal")
            verify(sheet().model !== null)
            return sheet()
        }
        function loaded(s) { tryVerify(() => !s.model.loading, 10000, "the load ends"); settle() }
        function lines() {
            const t = inSheet("journalLines")
            return t.visible ? t.text.split("\n") : []
        }
        function share() { return inSheet("journalShare") }
        function reportCount() { return rig.reports().length }

        function test_emptyJournalAfterAGoodPull() {
            verify(rig.startHost(false))
            const s = openJournal()
            compare(s.title, "Журнал диагностики")
            compare(s.symbol, "doc.text")
            loaded(s)
            compare(visibleInSheet(), ["journalIntro", "journalActions", "journalEmpty"])
            compare(inSheet("journalEmpty").text, "В журнале пока нет событий.")
            compare(share().height, inSheet("refreshButton").height, "the two buttons of the row are one height")
            compare(inSheet("journalIntro").text,
                    "Последние 60 событий, время UTC. Файл для отправки включает журнал за последние 30 суток.")
        }

        function test_theNewest60WithTheHostsLines() {
            verify(rig.startHost(false))
            rig.seedJournal(70)
            const s = openJournal()
            loaded(s)
            let l = lines()
            compare(l.length, 60)
            verify(l[0].indexOf("\"ms\":1010,") >= 0, l[0])
            verify(l[59].indexOf("\"ms\":1069,") >= 0, l[59])
            verify(!inSheet("providerNotice").visible)

            // Lines the host recorded come over the channel with the next load, newest last.
            verify(rig.hostRecord(3))
            press(inSheet("refreshButton"))
            loaded(s)
            l = lines()
            compare(l.length, 60)
            verify(l[56].indexOf("\"ms\":1069,") >= 0, l[56])
            for (let i = 0; i < 3; ++i)
                verify(l[57 + i].indexOf("\"event\":\"vpn_ping\",\"ms\":" + i + ",") >= 0, l[57 + i])
        }

        function test_aSilentHost() {
            verify(rig.startHost(true))
            rig.seedJournal(2)
            const s = openJournal()
            // While the load waits for the host: progress in place of the lines, "Обновить" off,
            // sharing still on.
            verify(s.model.loading)
            settle()
            compare(visibleInSheet(), ["journalIntro", "journalActions", "journalProgress"])
            compare(inSheet("journalProgress").Accessible.name, "Загрузка журнала")
            verify(!inSheet("refreshButton").enabled)
            verify(share().button.enabled)
            press(share().button)
            verify(share().report.working)

            loaded(s)
            compare(visibleInSheet(), ["journalIntro", "journalActions", "providerNotice", "journalLines"])
            compare(inSheet("providerNotice").text,
                    "VPN-расширение не ответило. Показаны события, уже сохранённые на этом компьютере.")
            verify(inSheet("providerNotice").y < inSheet("journalLines").y)
            const shown = lines().filter(l => l.indexOf("\"event\":\"vpn_ping\"") >= 0)
            compare(shown.length, 2)
            verify(lines().some(l => l.indexOf("\"event\":\"ui_diagnostics\",\"phase\":\"failed\",\"result\":\"connection\"") >= 0))

            // The share waited for the same pull, then offered its file.
            tryVerify(() => share().dialog.visible, 10000)
            share().dialog.reject()
            tryVerify(() => !share().report.working)
            compare(rig.count("ui_export"), 1)
        }

        function test_aFailedLoadAfterAGoodOne() {
            verify(rig.startHost(false))
            rig.seedJournal(3)
            const s = openJournal()
            loaded(s)
            compare(lines().length, 3)

            rig.breakJournal()
            press(inSheet("refreshButton"))
            loaded(s)
            compare(visibleInSheet(), ["journalIntro", "journalActions", "journalError"])
            compare(inSheet("journalError").text, "Не удалось открыть журнал Neravel VPN.")

            // A share that cannot write its report shows nothing.
            const before = reportCount()
            press(share().button)
            tryVerify(() => !share().report.working, 10000)
            wait(100)
            verify(!share().dialog.visible)
            compare(reportCount(), before)
            compare(visibleInSheet(), ["journalIntro", "journalActions", "journalError"])

            rig.mendJournal()
            press(inSheet("refreshButton"))
            loaded(s)
            compare(visibleInSheet(), ["journalIntro", "journalActions", "journalLines"])
            verify(lines().filter(l => l.indexOf("vpn_ping") >= 0).length === 3)
        }

        function test_export() {
            verify(rig.startHost(false))
            rig.seedJournal(2)
            const s = openJournal()
            loaded(s)
            compare(share().button.Accessible.description,
                    "Открывает системное меню отправки файла JSONL за последние 30 суток.")
            const folder = rig.chosen("reports")
            rig.makeFolder(folder)
            const names = []
            for (let request = 1; request <= 2; ++request) {
                press(share().button)
                const dialog = share().dialog
                tryVerify(() => dialog.visible, 10000)
                compare(dialog.title, "Журнал Neravel VPN")
                const offered = dialog.currentFile.toString()
                const name = offered.substring(offered.lastIndexOf("/") + 1)
                verify(/^Neravel-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.jsonl$/.test(name), name)
                names.push(name)
                // The dialog offers the report's own name.
                const field = waitForItem(c => c.objectName === "fileNameTextField", "the file name field")
                wait(200)
                compare(field.text, name)
                // Another folder, then the name typed again: a new folder's listing clears it.
                dialog.currentFolder = folder
                tryVerify(() => dialog.currentFolder.toString() === folder.toString())
                wait(200)
                if (field.text !== name) {
                    type(field, name)
                    keyClick(Qt.Key_Tab)
                }
                confirm(dialog)
                tryVerify(() => !share().report.working, 10000)

                const exported = rig.reports().filter(p => p.endsWith("/" + name))
                compare(exported.length, 1)
                const copy = folder.toString().replace("file://", "") + "/" + name
                verify(rig.exists(copy))
                compare(rig.fileText(copy), rig.fileText(exported[0]), "the copy is the report")
                compare(rig.fileMode(copy), 0o600)
                const exportLines = rig.fileText(copy).split("\n").filter(l => l.indexOf("\"event\":\"ui_export\",\"phase\":\"requested\"") >= 0)
                compare(exportLines.length, request, "each request journals once, before its file is written")
            }
            verify(names[0] !== names[1])
            compare(rig.count("ui_export"), 2)
        }

        function test_screenshots() {
            for (const scheme of ["light", "dark"]) {
                Appearance.scheme = scheme
                verify(rig.startHost(false))
                // The light pass left its lines behind.
                rig.clearJournal()
                let s = openJournal()
                loaded(s)
                picture("journal-empty")
                rig.seedJournal(12)
                press(inSheet("refreshButton"))
                loaded(s)
                picture("journal-lines")
                rig.breakJournal()
                press(inSheet("refreshButton"))
                loaded(s)
                picture("journal-error")
                rig.mendJournal()
                keyClick(Qt.Key_Escape)
                verify(rig.startHost(true))
                s = openJournal()
                settle()
                picture("journal-loading")
                loaded(s)
                picture("journal-notice")
                keyClick(Qt.Key_Escape)
                rig.stopHost()
            }
        }
    }
}
