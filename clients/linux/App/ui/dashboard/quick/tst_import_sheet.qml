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
        name: "ImportSheet"
        stage: root

        function init() {
            start()
            rig.signIn()
            settle()
        }

        function openReview(form) {
            pickProfile(rig.document(form))
            compare(view.sheetKind, "review")
            verify(sheet() !== null && sheet().model !== null)
            return sheet()
        }
        function pickPEM(url) {
            press(inSheet("pemButton"))
            tryVerify(() => sheet().pemPicker.visible)
            choose(sheet().pemPicker, url)
            confirm(sheet().pemPicker)
        }
        function message() {
            const m = inSheet("importMessage")
            return m.visible ? m.text : null
        }
        function expectMessage(text) {
            tryVerify(() => message() === text, 10000, "the message becomes " + text)
        }
        function pemRequests() {
            return rig.journalLines("ui_import").filter(l => l.indexOf("\"kind\":\"pem\"") >= 0
                                                           && l.indexOf("\"phase\":\"requested\"") >= 0).length
        }

        function test_shapes_data() {
            return [
                { tag: "bundle", form: "bundle", shown: ["dnsInput", "dnsHint", "embeddedCertificate", "saveButton"], save: true },
                { tag: "bare", form: "bare", shown: ["dnsInput", "dnsHint", "certificateArea", "saveButton"], save: false },
                { tag: "without dial", form: "bundleWithoutDial",
                  shown: ["addressInput", "dnsInput", "dnsHint", "embeddedCertificate", "saveButton"], save: true },
                { tag: "nothing more needed", form: "bundleWithoutPEM", shown: ["dnsInput", "dnsHint", "saveButton"], save: true },
            ]
        }
        function test_shapes(row) {
            const s = openReview(row.form)
            compare(s.title, "Импорт профиля")
            compare(s.symbol, "square.and.arrow.down")
            compare(findChild(s, "closeButton").Accessible.name, "Отмена")
            compare(visibleInSheet(), row.shown)
            const embedded = inSheet("embeddedCertificate")
            if (embedded.visible) {
                // The symbol sits beside its one line of text, not beside a box sized for two.
                const line = findChild(embedded, "embeddedText")
                compare(line.height, line.implicitHeight)
                compare(embedded.height, line.height)
            }
            compare(inSheet("saveButton").enabled, row.save)
            const dns = inSheet("dnsInput")
            compare(dns.field.text, "1.1.1.1")
            compare(dns.field.placeholderText, "1.1.1.1")
            compare(dns.field.Accessible.name, "DNS-серверы")
            compare(inSheet("addressInput").field.placeholderText, "192.0.2.1:443")
            compare(inSheet("dnsHint").text,
                    "Укажите IP-адреса через запятую. Запросы для российских доменов из базы идут через сеть устройства, остальные — через VPN.")
            if (row.form === "bare")
                compare(inSheet("certificateStatus").text, "Выберите PEM-файл, который выдал владелец выхода.")
        }

        function test_certificate() {
            const s = openReview("bare")
            compare(inSheet("pemButton").text, "Выбрать PEM")

            // Cancelling the picker, with Escape or its own button, changes nothing; the request
            // stays in the journal.
            press(inSheet("pemButton"))
            tryVerify(() => s.pemPicker.visible)
            compare(pemRequests(), 1)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !s.pemPicker.visible)
            compare(sheet(), s, "Escape took the picker, not the sheet")
            press(inSheet("pemButton"))
            tryVerify(() => s.pemPicker.visible)
            s.pemPicker.reject()
            tryVerify(() => !s.model.pickingPEM)
            compare(message(), null)
            verify(!s.model.hasPEM && !s.model.reading)
            verify(!inSheet("saveButton").enabled)
            compare(pemRequests(), 2)

            // An empty file is a chosen certificate; the profile store refuses it at Save.
            pickPEM(rig.file("empty.pem", ""))
            tryVerify(() => !s.model.reading && s.model.hasPEM)
            compare(inSheet("certificateStatus").text, "Сертификат выбран.")
            compare(inSheet("pemButton").text, "Заменить PEM")
            verify(inSheet("saveButton").enabled)
            press(inSheet("saveButton"))
            expectMessage("Не удалось прочитать выбранный файл. Допустимый размер — до 1 МиБ.")
            compare(sheet(), s)

            // Too large: its text, and the chosen certificate stays.
            pickPEM(rig.sizedFile("big.pem", 1048577))
            expectMessage("Размер файла превышает 1 МиБ.")
            verify(s.model.hasPEM && inSheet("saveButton").enabled)

            // While a file is being read, neither the certificate button nor Save can be pressed.
            // (The dialog lists no pipes: the pipe is handed over as the dialog would hand a file.)
            const slow = rig.pipe("slow.pem")
            press(inSheet("pemButton"))
            tryVerify(() => s.pemPicker.visible)
            s.pemPicker.reject()
            s.model.pemPicked(slow)
            tryVerify(() => s.model.reading)
            settle()
            verify(!inSheet("pemButton").enabled)
            verify(!inSheet("saveButton").enabled)
            rig.feed(slow, rig.certificateText())
            tryVerify(() => !s.model.reading, 10000)
            compare(message(), null)
            verify(inSheet("saveButton").enabled)

            // The real certificate saves through the engine and closes the sheet.
            press(inSheet("saveButton"))
            tryCompare(view, "sheetID", "", 10000)
            verify(rig.hasManual())
            verify(rig.manualSession())
            compare(rig.count("ui_profile"), 1)
        }

        function test_saveRule() {
            const s = openReview("bundle")
            const save = inSheet("saveButton")
            verify(save.enabled)
            rig.setBusy(true)
            verify(!save.enabled, "busy")
            rig.setBusy(false)
            verify(save.enabled)
            for (const phase of ["connecting", "connected", "reconnecting", "disconnecting", "blocked"]) {
                rig.setPhase(phase)
                verify(!save.enabled, phase)
            }
            for (const phase of ["failed", "disconnected"]) {
                rig.setPhase(phase)
                verify(save.enabled, phase)
            }
        }

        function test_addressAndResolversAreJudgedAtSave() {
            const s = openReview("bundleWithoutDial")
            const address = inSheet("addressInput").field
            const dns = inSheet("dnsInput").field
            compare(address.text, "")
            verify(inSheet("saveButton").enabled, "texts are not judged by the sheet")
            type(address, "exit.test:8443")
            press(inSheet("saveButton"))
            expectMessage("Укажите числовой адрес первого узла с портом.")
            type(address, "127.0.0.1:8443")
            type(dns, "300.1.1.1")
            press(inSheet("saveButton"))
            expectMessage("Укажите от одного до четырёх DNS-серверов подходящего семейства.")
            compare(address.text, "127.0.0.1:8443", "the entered texts stay")
            verify(!rig.hasManual())
            type(dns, "9.9.9.9")
            press(inSheet("saveButton"))
            tryCompare(view, "sheetID", "", 10000)
            verify(rig.hasManual())
        }

        function test_escapeClosesWithoutSaving() {
            const s = openReview("bundle")
            type(inSheet("dnsInput").field, "9.9.9.9")
            keyClick(Qt.Key_Escape)
            compare(view.sheetID, "")
            verify(!dash.sheetLayer.presented)
            wait(100)
            verify(!rig.hasManual())
            compare(rig.count("ui_profile"), 0)
        }

        function test_screenshots() {
            for (const scheme of ["light", "dark"]) {
                Appearance.scheme = scheme
                for (const form of ["bundle", "bare", "bundleWithoutDial", "bundleWithoutPEM"]) {
                    openReview(form)
                    picture("import-" + form)
                    keyClick(Qt.Key_Escape)
                }
                const s = openReview("bare")
                pickPEM(rig.file("empty.pem", ""))
                tryVerify(() => s.model.hasPEM && !s.model.reading)
                press(inSheet("saveButton"))
                tryVerify(() => message() !== null, 10000)
                picture("import-error")
                keyClick(Qt.Key_Escape)
            }
        }
    }
}
