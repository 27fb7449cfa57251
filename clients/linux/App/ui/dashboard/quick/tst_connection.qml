import QtQuick
import QtQuick.Window
import QtTest
import Neravel.Design
import Neravel.Dashboard

Item {
    id: root
    width: 520
    height: 660

    Component {
        id: screen
        Dashboard { anchors.fill: parent }
    }

    TestCase {
        id: test
        name: "ConnectionPanel"
        when: windowShown

        property var dash: null
        property var view: null

        function init() { start({}) }
        function cleanup() {
            dash = null
            view = null
        }
        function cleanupTestCase() { Appearance.scheme = "light" }

        function start(options) {
            if (dash)
                dash.destroy()
            view = rig.reset(options)
            view.hasReadPrivacyDisclosure = true
            dash = createTemporaryObject(screen, root, { dashboard: view })
            root.Window.window.requestActivate()
            tryVerify(() => root.Window.active, 5000, "the window becomes active")
            tryVerify(() => view.sceneActive)
            // The activation's account refresh starts signed out; a session made before it has
            // ended would be refreshed at the portal, which does not know its token.
            tryVerify(() => rig.refreshSettled(), 5000, "the activation's refresh has ended")
        }
        function item(name) { return findChild(dash, name) }
        function shown(name) {
            const i = item(name)
            return i !== null && i.visible
        }
        function settle() { waitForRendering(dash) }
        function label() { return item("connectionLabel") }
        function card() { return item("countryCardButton") }
        function cardText() { return item("cardText") }

        // What the window shows of the panel, in the terms of the panel's cases.
        function panelState() {
            return {
                card: shown("countryCard"),
                title: shown("countryCard") ? cardText().title : "",
                description: shown("countryCard") ? cardText().description : "",
                main: shown("mainButton"),
                mainEnabled: item("mainButton").enabled,
                action: label().actionTitle,
                importShown: shown("importButton"),
                importEnabled: item("importButton").enabled,
            }
        }

        function test_bindings() {
            // Fixed mode without a server.
            rig.signIn("fixed")
            settle()
            let s = panelState()
            compare(s.card, true)
            compare(s.title, "Выберите сервер")
            compare(s.description, "Сервер подписки")
            compare(s.main, false)
            compare(s.importShown, true)
            compare(item("statusHint").text, "Выберите сервер или импортируйте профиль.")
            verify(shown("supportLink"))

            // Automatic after a failure.
            rig.signIn("auto")
            rig.setPhase("failed")
            rig.setAutomaticFailure(true)
            settle()
            compare(label().actionTitle, "Повторить")
            compare(label().phase, "failed")
            compare(cardText().title, "Выбрать вручную")
            compare(card().Accessible.name, "Выбрать вручную")
            compare(findChild(item("cardBadge"), "fallbackSymbol").name, "bolt.fill")
            verify(findChild(item("cardBadge"), "fallbackTile").visible)
            verify(shown("journalButton"))
            verify(!shown("importButton"))
            compare(item("statusHint").text, "Ошибка соединения\nПроверьте сеть и настройки профиля.")

            // A resolved flagged server, connected with metrics.
            rig.setAutomaticFailure(false)
            rig.resolve(1)
            rig.setPhase("connected")
            rig.setPing("measured", 0)
            rig.setTransport("h3")
            settle()
            compare(cardText().title, "Автоматически · Франкфурт")
            compare(cardText().metrics, " • <1мс • http/3")
            compare(card().Accessible.description, "Автоматически · Франкфурт • <1мс • http/3")
            verify(findChild(item("cardBadge"), "flagImage").visible)
            compare(label().statusTitle, "VPN подключён")
            compare(label().actionTitle, "Отключить VPN")
            compare(label().symbol, "power")
            verify(!card().enabled)
            compare(item("cardChevron").opacity, 0)
            verify(!shown("journalButton"))

            // Balance 0: while connected the card stays; disconnected it goes.
            rig.setBalance(0)
            settle()
            verify(shown("countryCard"))
            compare(label().actionTitle, "Отключить VPN")
            rig.setPhase("disconnected")
            settle()
            verify(!shown("countryCard"))
            compare(label().actionTitle, "Пополнить баланс")
            compare(label().symbol, "wallet.bifold")

            // Disconnecting: "Подождите…" and disabled.
            rig.signIn("manual")
            rig.setPhase("disconnecting")
            settle()
            compare(cardText().title, "Импортированный профиль")
            compare(cardText().description, "Локальный профиль")
            compare(label().actionTitle, "Подождите…")
            verify(!item("mainButton").enabled)

            // While a file is read.
            rig.signIn("fixed")
            rig.setPhase("disconnected")
            rig.setReading(true)
            settle()
            verify(!card().enabled)
            verify(shown("importButton"))
            verify(!item("importButton").enabled)
            rig.signIn("server")
            settle()
            compare(label().actionTitle, "Импорт профиля…")
            verify(!item("mainButton").enabled)

            // A press turned into an attempt: connecting look, and the hint waits for progress.
            rig.setReading(false)
            rig.setPreparing(true)
            settle()
            compare(label().phase, "connecting")
            compare(label().statusTitle, "Подключение")
            verify(!shown("statusHint"))
            rig.setSelectionProgress("Проверяем серверы…")
            settle()
            compare(item("statusHint").text, "Проверяем серверы…")

            // A cancellable attempt keeps the button usable while busy; a press cancels it.
            rig.setPreparing(false)
            rig.startAttempt()
            settle()
            compare(label().actionTitle, "Отменить подключение")
            verify(item("mainButton").enabled)
            mouseClick(item("mainButton"))
            tryVerify(() => rig.attemptCancelled())

            // The account message without its time-out line.
            rig.setAccountMessage("Сервер не успел ответить. Повторите попытку.")
            settle()
            verify(!shown("accountMessage"))
        }

        function test_cardAndImportButton() {
            rig.signIn("server")
            settle()
            compare(cardText().title, "Франкфурт")
            verify(card().enabled)
            mouseClick(card())
            compare(view.sheetID, "servers")
            view.closeSheet()

            rig.signIn("fixed")
            settle()
            mouseClick(item("importButton"))
            verify(view.picking)
            compare(rig.journalLast("ui_import"), "kind=profile,phase=requested")
            tryVerify(() => dash.picker.visible)
            dash.picker.reject()
            tryVerify(() => !view.picking)
        }

        function test_approvalBlockEndsTheWait() {
            rig.signIn("auto")
            verify(rig.awaitApproval())
            settle()
            verify(shown("approvalBlock"))
            compare(item("approvalTitle").text, "Разрешите расширение")
            compare(label().actionTitle, "Открыть системные настройки")
            verify(item("statusHint").text.endsWith(" Подключение продолжится автоматически."))
            mouseClick(item("mainButton"))
            tryVerify(() => rig.openerCalls().indexOf("open x-settings:tunnel") >= 0)
            mouseClick(item("cancelApproval"))
            tryVerify(() => rig.approvalOutcome() === "cancelled")
            settle()
            verify(!shown("approvalBlock"))
        }

        function test_journalButton() {
            rig.signIn("server")
            rig.setPhase("failed")
            rig.setFailure("Достигнут лимит VPN-подключений.")
            settle()
            compare(item("statusHint").text, "Ошибка соединения\nДостигнут лимит VPN-подключений.")
            compare(rig.journalCount("ui_diagnostics"), 0)
            mouseClick(item("journalButton"))
            compare(rig.journalLast("ui_diagnostics"), "phase=opened")
            compare(view.sheetID, "journal")
            compare(dash.sheetLayer.sheet.title, "Журнал диагностики")
        }

        // The system status and the tunnel's reports, through the controller's status sync.
        function test_fakeTunnelDrivesThePhases() {
            rig.signIn("server")
            rig.tunnelStatus("connecting")
            settle()
            compare(label().phase, "connecting")
            compare(label().statusTitle, "Подключение")
            compare(label().actionTitle, "Отключить VPN")
            compare(cardText().metrics, "")

            rig.tunnelStatus("connected", { phase: "online", transport: "h3", ping: 12 })
            tryCompare(label(), "phase", "connected")
            compare(label().statusTitle, "VPN подключён")
            compare(cardText().metrics, " • 12мс • http/3")
            compare(findChild(item("cardBadge"), "flagImage").visible, true)

            rig.tunnelStatus("connected", { phase: "blocked", httpStatus: 429 })
            tryCompare(label(), "phase", "blocked")
            compare(label().symbol, "exclamationmark.triangle")
            compare(item("statusHint").text, "Достигнут лимит VPN-подключений.")
            compare(cardText().metrics, "")

            rig.tunnelStatus("connected", { phase: "online", transport: "h2" })
            tryCompare(label(), "phase", "connected")
            compare(cardText().metrics, " • http/2")
            rig.tunnelStatus("reasserting", { phase: "online", transport: "h2" })
            tryCompare(label(), "phase", "reconnecting")
            compare(label().symbol, "arrow.clockwise")
            compare(label().statusTitle, "Восстановление")

            rig.tunnelStatus("disconnecting")
            tryCompare(label(), "phase", "disconnecting")
            compare(label().actionTitle, "Подождите…")
            verify(!item("mainButton").enabled)
            rig.tunnelStatus("disconnected")
            tryCompare(label(), "phase", "disconnected")
            compare(label().actionTitle, "Подключить VPN")
            verify(item("mainButton").enabled)
        }

        // ---- Screenshots for review -------------------------------------------------------------

        function shot(name) {
            settle()
            verify(rig.shot(dash, name))
        }
        function sheetShot(kind, name) {
            view.presentSheet(kind)
            settle()
            shot(name)
            view.closeSheet()
        }

        function test_screenshots() {
            const host = rig.startHost()
            if (!host)
                console.warn("not root: the live tunnel is shot from published state")
            for (const scheme of ["light", "dark"]) {
                Appearance.scheme = scheme
                start({ privacyURL: "https://neravel.example/privacy" })
                view.hasReadPrivacyDisclosure = false
                shot("welcome")

                // Sign-in: both stages and an error.
                mouseClick(item("emailSignIn"))
                tryVerify(() => dash.sheetLayer.sheet !== null)
                const sheet = dash.sheetLayer.sheet
                mouseClick(findChild(sheet, "identityField"))
                for (const ch of "user@example.com")
                    keyClick(ch)
                shot("signin-identity")
                keyClick(Qt.Key_Return)
                tryVerify(() => sheet.form.codeStage, 20000)
                settle()
                mouseClick(findChild(sheet, "codeField"))
                shot("signin-code")
                for (const ch of "1234567")
                    keyClick(ch)
                keyClick(Qt.Key_Return)
                tryVerify(() => findChild(sheet, "signInMessage").visible, 20000)
                shot("signin-error")
                view.closeSheet()
                sheetShot("telegram", "signin-telegram")
                sheetShot("help", "sheet-help")
                sheetShot("privacy", "sheet-privacy")
                view.presentSheet("privacy")
                settle()
                const scroller = findChild(dash.sheetLayer.sheet, "sheetScroller")
                scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height)
                shot("sheet-privacy-end")
                view.closeSheet()

                // The panel in each state.
                rig.signIn("auto")
                shot("panel-disconnected")
                rig.setPreparing(true)
                shot("panel-preparing")
                rig.setPreparing(false)
                rig.startAttempt()
                rig.setPhase("connecting")
                rig.setSelectionProgress("Проверяем серверы…")
                wait(600)
                shot("panel-scanning")
                rig.setSelectionProgress("")
                rig.setBusy(false)
                rig.resolve(2)
                rig.setPhase("reconnecting")
                wait(600)
                shot("panel-reconnecting")
                rig.setPhase("blocked")
                rig.setFailure("Выход приостановил подключение. Проверьте профиль и журнал.")
                shot("panel-blocked")
                rig.setPhase("failed")
                rig.setAutomaticFailure(true)
                rig.setFailure("Нет доступных серверов для автовыбора")
                shot("panel-failed")
                rig.setAutomaticFailure(false)
                rig.setFailure("")
                rig.setPhase("disconnected")
                verify(rig.awaitApproval())
                shot("panel-approval")
                mouseClick(item("cancelApproval"))
                tryVerify(() => rig.approvalOutcome() === "cancelled")
                rig.setBalance(0)
                shot("panel-balance0")

                // Connected with metrics: the real tunnel host when this is root.
                if (host) {
                    start({ host: true })
                    verify(rig.connectThroughHost())
                    tryVerify(() => label().phase === "connecting", 30000)
                    shot("panel-host-connecting")
                    tryVerify(() => label().phase === "connected" && rig.measuredPing(), 60000, "the tunnel comes up")
                    wait(1500)
                    compare(cardText().title, "Импортированный профиль")
                    verify(cardText().metrics.indexOf(" • http/3") >= 0, cardText().metrics)
                    verify(cardText().metrics.indexOf("мс") >= 0, cardText().metrics)
                    shot("panel-connected")
                    mouseClick(item("mainButton"))
                    tryVerify(() => label().phase === "disconnected", 30000, "the tunnel goes down")
                    shot("panel-host-disconnected")
                } else {
                    rig.setBalance(1500)
                    rig.setPhase("connected")
                    rig.setPing("measured", 12)
                    rig.setTransport("h3")
                    wait(1500)
                    shot("panel-connected")
                }
            }
        }
    }
}
