import QtQuick
import QtQuick.Window
import QtTest
import Neravel.Design
import Neravel.Dashboard

Item {
    id: root
    width: 520
    height: 660

    // The portal's users (account_testing.hpp).
    readonly property int rich: 11
    readonly property int telegram: 12
    readonly property int debtor: 13

    Component {
        id: screen
        Dashboard { anchors.fill: parent }
    }

    FontMetrics { id: metrics }

    TestCase {
        id: test
        name: "AccountSheets"
        when: windowShown

        property var dash: null
        property var view: null

        function init() {
            Appearance.scheme = "light"
            fresh()
        }
        function cleanup() {
            dash = null
            view = null
        }
        function cleanupTestCase() { Appearance.scheme = "light" }

        function fresh() {
            if (dash)
                dash.destroy()
            view = rig.reset()
            dash = createTemporaryObject(screen, root, { dashboard: view })
            root.Window.window.requestActivate()
            tryVerify(() => root.Window.active, 5000, "the window becomes active")
        }
        function sheet() { return dash.sheetLayer.sheet }
        function part(name) { return findChild(sheet(), name) }
        // Events, layouts and a frame. (waitForRendering would wait out its time-out when
        // nothing changed on screen.)
        function settle() { wait(30) }
        function open(kind) {
            view.presentSheet(kind)
            tryVerify(() => sheet() !== null && sheet().objectName === "sheet-" + kind)
            settle()
        }
        // Scrolls the sheet's body until the item is in view, then clicks it.
        function click(target) {
            const item = typeof target === "string" ? part(target) : target
            verify(item !== null, target)
            const scroller = part("sheetScroller")
            const top = item.mapToItem(scroller.contentItem, 0, 0).y
            if (top + item.height > scroller.contentY + scroller.height)
                scroller.contentY = Math.min(top + item.height + 20 - scroller.height, scroller.contentHeight - scroller.height)
            if (top < scroller.contentY)
                scroller.contentY = Math.max(0, top - 14)
            settle()
            mouseClick(item)
        }
        function shown(name) {
            const i = part(name)
            return i !== null && i.visible
        }
        function signInWithBalance(user, label) {
            rig.signIn(user, label)
            rig.refreshBalance()
            tryVerify(() => rig.done(), 10000)
        }
        // The colour a row's card outline shows in the middle of its top edge, on screen.
        function edge(item) {
            const p = item.mapToItem(dash, Math.floor(item.width / 2), 0)
            return grabImage(dash).pixel(Math.round(p.x), Math.round(p.y))
        }
        // The end of a sheet's body, for what lies below the fold.
        function scrollToEnd() {
            const scroller = part("sheetScroller")
            scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height)
            settle()
        }
        function alertText() { return findChild(findChild(dash, "errorAlert").contentItem, "alertMessage").text }

        // ---- Top-up sheet ---------------------------------------------------------------------

        function test_topUpOpensAt180WithItsPresets() {
            signInWithBalance(rich, "anna@example.com")
            open("topUp")
            compare(sheet().title, "Пополнить баланс")
            compare(sheet().symbol, "wallet.bifold")
            compare(part("amountField").text, "180")
            compare(part("amountField").placeholderText, "Сумма в рублях")
            compare(part("preset-180").text, "180 ₽")
            compare(part("preset-360").text, "360 ₽")
            compare(part("preset-540").text, "540 ₽")
            verify(!shown("topUpMessage"))
            compare(part("payButton").text, "Перейти к оплате")

            // A preset only fills the field; the button pays and the accepted page closes the sheet.
            click("preset-540")
            compare(part("amountField").text, "540")
            compare(rig.paymentAmounts().length, 0)
            click("payButton")
            tryCompare(view, "sheetID", "", 10000)
            compare(rig.paymentAmounts(), [540])
            verify(rig.opened()[0].indexOf("amount=540") > 0, rig.opened()[0])
        }

        function test_typedAmounts() {
            signInWithBalance(rich, "anna@example.com")
            open("topUp")
            const field = part("amountField")
            mouseClick(field)
            keySequence(StandardKey.SelectAll)
            keyClick(Qt.Key_Backspace)
            for (const ch of "1 80")
                keyClick(ch)
            compare(field.text, "1 80")
            // Return starts nothing.
            keyClick(Qt.Key_Return)
            verify(!shown("topUpMessage"))
            click("payButton")
            verify(shown("topUpMessage"))
            compare(part("topUpMessage").text, "Введите положительную сумму в рублях.")
            verify(Qt.colorEqual(part("topUpMessage").color, "#ff3b30"))
            compare(rig.paymentAmounts().length, 0)

            mouseClick(field)
            keySequence(StandardKey.SelectAll)
            keyClick(Qt.Key_Backspace)
            for (const ch of "+360")
                keyClick(ch)
            click("payButton")
            tryCompare(view, "sheetID", "", 10000)
            compare(rig.paymentAmounts(), [360])

            // Closing the sheet discards what was typed and the message.
            open("topUp")
            sheet().sheetState.amount = "abc"
            click("payButton")
            verify(shown("topUpMessage"))
            keyClick(Qt.Key_Escape)
            compare(view.sheetID, "")
            open("topUp")
            compare(part("amountField").text, "180")
            verify(!shown("topUpMessage"))
        }

        function test_theOutcomesOnScreen() {
            signInWithBalance(rich, "anna@example.com")
            rig.accept(false)
            open("topUp")
            rig.holdPayment()
            click("payButton")
            tryVerify(() => rig.heldPayments() === 1)
            compare(part("payButton").text, "Получаем ссылку…")
            verify(!part("payButton").enabled)
            // The presets stay usable meanwhile.
            verify(part("preset-360").enabled)
            rig.releasePayments()
            tryVerify(() => shown("topUpMessage"), 10000)
            compare(part("topUpMessage").text, "Не удалось открыть страницу оплаты.")
            compare(part("payButton").text, "Перейти к оплате")
            verify(part("payButton").enabled)
            compare(view.sheetID, "topUp")

            // An expired sign-in: the message, and the device is signed out.
            rig.revoke(rich)
            click("payButton")
            tryCompare(part("topUpMessage"), "text", "Войдите в аккаунт Neravel VPN.", 10000)
            verify(!rig.signedIn())
            compare(rig.logouts(), 0)
        }

        function test_aSignOutDuringTheRequest() {
            signInWithBalance(rich, "anna@example.com")
            open("topUp")
            rig.holdPayment()
            click("payButton")
            tryVerify(() => rig.heldPayments() === 1)
            rig.signOutHere()
            rig.releasePayments()
            tryCompare(part("topUpMessage"), "text", "Операция отменена.", 10000)
            compare(rig.opened().length, 0)
        }

        // ---- Account panel --------------------------------------------------------------------

        function test_balancesAsRendered_data() {
            return [
                { tag: "1500", user: rich, label: "anna@example.com", text: "1500 ₽", subtitle: "Аккаунт" },
                { tag: "0, Telegram", user: telegram, label: "Telegram 123", text: "0 ₽", subtitle: "Аккаунт Telegram" },
                { tag: "-20", user: debtor, label: "debtor@example.com", text: "-20 ₽", subtitle: "Аккаунт" },
            ]
        }
        function test_balancesAsRendered(data) {
            // The locale groups thousands, so a locale-formatted amount would show otherwise.
            compare(Qt.locale().name, "ru_RU")
            verify(Number(1500).toLocaleString(Qt.locale(), "f", 0) !== "1500")
            signInWithBalance(data.user, data.label)
            open("account")
            compare(part("balanceText").text, data.text)
            compare(part("accountLabel").text, data.label)
            compare(part("accountSubtitle").text, data.subtitle)
            compare(part("identityBadge").fallback, "person")
            verify(!part("identityBadge").showsFlag)
            // Every digit of the amount's font has one width.
            metrics.font = part("balanceText").font
            const zero = metrics.advanceWidth("0")
            for (const d of "123456789")
                compare(metrics.advanceWidth(d), zero, "digit " + d)
            verify(part("balanceText").font.bold)
            compare(part("balanceText").font.pixelSize, TextStyle.largeTitle.pixelSize)
        }

        function test_unknownBalanceAndMessages() {
            open("account")
            // No session and no message: nothing in the body.
            for (const name of ["identityCard", "balanceBlock", "accountMessage", "topUpButton", "refreshButton", "signOutButton"])
                verify(!shown(name), name)
            rig.setAccountMessage("Не удалось обновить подписку.")
            verify(shown("accountMessage"))
            compare(part("accountMessage").text, "Не удалось обновить подписку.")
            rig.setAccountMessage("")

            rig.signIn(rich, "anna@example.com")
            settle()
            compare(part("balanceText").text, "Баланс пока неизвестен")
            compare(part("balanceText").font.pixelSize, TextStyle.headline.pixelSize)
            rig.setAccountMessage("Сервер не успел ответить. Повторите попытку.")
            verify(!shown("accountMessage"), "only the time-out line")
            rig.setAccountMessage("")
            // Nothing of the panel is ever disabled.
            rig.setBusy(true)
            for (const name of ["topUpButton", "refreshButton", "signOutButton"])
                verify(part(name).enabled, name)
            rig.setBusy(false)

            // "Обновить" keeps the sheet and shows the refreshed balance in place.
            click("refreshButton")
            tryCompare(part("balanceText"), "text", "1500 ₽", 10000)
            compare(view.sheetID, "account")
            // The top-up sheet takes the account sheet's place.
            click("topUpButton")
            tryVerify(() => sheet().objectName === "sheet-topUp")
            compare(view.sheetID, "topUp")
        }

        function test_signOutClosesTheSheetFirst() {
            signInWithBalance(rich, "anna@example.com")
            open("account")
            rig.failVaultWrites(true)
            click("signOutButton")
            rig.failVaultWrites(false)
            compare(view.sheetID, "")
            verify(!dash.sheetLayer.presented)
            verify(!rig.signedIn())
            tryVerify(() => findChild(dash, "errorAlert").opened)
            compare(alertText(), "Не удалось открыть защищённое хранилище профиля. Проверьте доступ приложения к связке ключей.")
            tryVerify(() => rig.logouts() === 1)
        }

        // ---- Server list ----------------------------------------------------------------------

        function loadCatalogue() {
            rig.signIn(rich, "anna@example.com")
            rig.refresh()
            tryVerify(() => rig.done(), 15000)
        }

        function test_rowsBadgesAndMarks() {
            rig.signIn(rich, "anna@example.com")
            open("servers")
            // The catalogue not loaded yet: the automatic row and the refresh button.
            verify(shown("row-automatic"))
            verify(!shown("importedButton"))
            verify(shown("refreshListButton"))
            compare(part("refreshListButton").text, "Обновить список")
            rig.setHasManual(true)
            verify(shown("importedButton"))
            compare(part("importedButton").text, "Импортированный профиль")
            view.closeSheet()

            loadCatalogue()
            open("servers")
            compare(part("serverPrompt").text, "Выберите сервер для VPN-соединения.")
            const automaticRow = part("row-automatic")
            const de = part("row-" + rig.serverID(1))
            const plain = part("row-" + rig.serverID(2))
            verify(de !== null && plain !== null)
            compare(findChild(automaticRow, "rowTitle").text, "Автоматически")
            compare(findChild(automaticRow, "rowBadge").fallback, "bolt.fill")
            compare(findChild(de, "rowTitle").text, "Франкфурт")
            verify(findChild(de, "rowBadge").showsFlag, "a shipped flag fills the badge")
            compare(findChild(plain, "rowTitle").text, "Резервный")
            verify(!findChild(plain, "rowBadge").showsFlag)
            compare(findChild(plain, "rowBadge").fallback, "server.rack")

            // Automatic mode: the automatic row only, also when the race resolved a server.
            rig.resolve(1)
            settle()
            compare(findChild(automaticRow, "rowState").text, "Выбран")
            compare(findChild(automaticRow, "rowMark").name, "checkmark")
            compare(findChild(de, "rowState").text, "Доступен")
            compare(findChild(de, "rowMark").name, "chevron.right")
            verify(automaticRow.Accessible.selected)
            verify(!de.Accessible.selected)

            // A tap closes the sheet at once; the fixed server is then the one marked.
            click(plain)
            compare(view.sheetID, "")
            tryVerify(() => rig.selectedServerID() === rig.serverID(2), 15000)
            tryVerify(() => rig.done(), 15000)
            open("servers")
            verify(findChild(part("row-" + rig.serverID(2)), "rowState").text === "Выбран")
            compare(findChild(part("row-automatic"), "rowState").text, "Доступен")
            compare(findChild(part("row-" + rig.serverID(1)), "rowState").text, "Доступен")
        }

        function test_theSelectedStrokeIsAccent_data() {
            return [
                { tag: "light", scheme: "light", accent: "#00665d", border: "#c1cbdf" },
                { tag: "dark", scheme: "dark", accent: "#59f4e3", border: "#343e56" },
            ]
        }
        function test_theSelectedStrokeIsAccent(data) {
            Appearance.scheme = data.scheme
            loadCatalogue()
            open("servers")
            const selected = part("row-automatic")
            const other = part("row-" + rig.serverID(2))
            verify(Qt.colorEqual(edge(selected), data.accent), "selected " + edge(selected))
            verify(Qt.colorEqual(edge(other), data.border), "unselected " + edge(other))
            verify(Qt.colorEqual(findChild(selected, "rowMark").color, data.accent))
        }

        function test_theColumnIsDisabled() {
            signInWithBalance(telegram, "Telegram 123")
            open("servers")
            verify(!part("serverColumn").enabled, "balance 0")
            verify(!part("refreshListButton").enabled)
            compare(part("refreshListButton").opacity, 0.65)
            const before = rig.balanceReads()
            click("refreshListButton")
            click("row-automatic")
            compare(view.sheetID, "servers", "a disabled column takes no tap")
            wait(100)
            compare(rig.balanceReads(), before)
            view.closeSheet()

            rig.signIn(rich, "anna@example.com")
            open("servers")
            verify(part("serverColumn").enabled, "the account not known yet")
            for (const phase of ["connecting", "connected", "reconnecting", "disconnecting", "blocked"]) {
                rig.setPhase(phase)
                verify(!part("serverColumn").enabled, phase)
            }
            rig.setPhase("failed")
            verify(part("serverColumn").enabled, "after a failure")
            rig.setPhase("disconnected")
        }

        function test_aRefusalReachesTheErrorAlert() {
            loadCatalogue()
            rig.signIn(rich, "anna@example.com", false)
            open("servers")
            click("row-" + rig.serverID(3))
            compare(view.sheetID, "")
            tryVerify(() => findChild(dash, "errorAlert").opened, 10000)
            compare(alertText(), "Выберите доступный сервер.")
        }

        // ---- Screenshots for review -----------------------------------------------------------

        function test_screenshots() {
            for (const scheme of ["light", "dark"]) {
                Appearance.scheme = scheme
                fresh()
                signInWithBalance(rich, "anna@example.com")

                open("topUp")
                verify(rig.shot(dash, "topup-start"))
                sheet().sheetState.amount = "1 80"
                click("payButton")
                settle()
                verify(rig.shot(dash, "topup-amount"))
                sheet().sheetState.amount = "180"
                rig.holdPayment()
                click("payButton")
                tryVerify(() => rig.heldPayments() === 1)
                settle()
                verify(rig.shot(dash, "topup-working"))
                rig.accept(false)
                rig.releasePayments()
                tryCompare(part("topUpMessage"), "text", "Не удалось открыть страницу оплаты.", 10000)
                settle()
                verify(rig.shot(dash, "topup-refused"))
                rig.holdPayment()
                click("payButton")
                tryVerify(() => rig.heldPayments() === 1)
                rig.signOutHere()
                rig.releasePayments()
                tryCompare(part("topUpMessage"), "text", "Операция отменена.", 10000)
                settle()
                verify(rig.shot(dash, "topup-cancelled"))
                rig.signIn(rich, "anna@example.com")
                rig.revoke(rich)
                click("payButton")
                tryCompare(part("topUpMessage"), "text", "Войдите в аккаунт Neravel VPN.", 10000)
                settle()
                verify(rig.shot(dash, "topup-signin"))
                view.closeSheet()

                fresh()
                rig.signIn(rich, "anna@example.com")
                open("account")
                verify(rig.shot(dash, "account-unknown"))
                view.closeSheet()
                signInWithBalance(rich, "anna@example.com")
                open("account")
                verify(rig.shot(dash, "account-known"))
                scrollToEnd()
                verify(rig.shot(dash, "account-known-end"))
                view.closeSheet()
                signInWithBalance(debtor, "debtor@example.com")
                open("account")
                verify(rig.shot(dash, "account-negative"))
                view.closeSheet()
                signInWithBalance(telegram, "Telegram 123")
                open("account")
                verify(rig.shot(dash, "account-telegram"))
                view.closeSheet()

                fresh()
                loadCatalogue()
                rig.setHasManual(true)
                open("servers")
                verify(rig.shot(dash, "servers-automatic"))
                scrollToEnd()
                verify(rig.shot(dash, "servers-automatic-end"))
                click("row-" + rig.serverID(1))
                tryVerify(() => rig.selectedServerID() === rig.serverID(1), 15000)
                tryVerify(() => rig.done(), 15000)
                open("servers")
                verify(rig.shot(dash, "servers-fixed"))
                rig.setPhase("connected")
                settle()
                verify(rig.shot(dash, "servers-disabled"))
                rig.setPhase("disconnected")
                view.closeSheet()
            }
        }
    }
}
