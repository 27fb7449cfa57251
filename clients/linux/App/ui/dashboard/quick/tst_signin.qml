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
        name: "SignIn"
        when: windowShown

        readonly property string timeoutLine: "Сервер не успел ответить. Повторите попытку."
        property var dash: null
        property var view: null

        function init() { start({}) }
        function cleanup() {
            dash = null
            view = null
        }

        function start(options) {
            if (dash)
                dash.destroy()
            view = rig.reset(options)
            dash = createTemporaryObject(screen, root, { dashboard: view })
            root.Window.window.requestActivate()
            tryVerify(() => root.Window.active, 5000, "the window becomes active")
            tryVerify(() => view.sceneActive)
            waitForRendering(dash)
        }
        function item(name) { return findChild(dash, name) }
        function shown(name) {
            const i = item(name)
            return i !== null && i.visible
        }
        function sheet() { return dash.sheetLayer.sheet }
        function inSheet(name) { return findChild(sheet(), name) }
        function type(text) {
            for (const ch of text)
                keyClick(ch)
        }
        function openSignIn(telegram) {
            mouseClick(item(telegram ? "telegramSignIn" : "emailSignIn"))
            tryVerify(() => sheet() !== null && sheet().objectName === "sheet-signIn")
            waitForRendering(dash)
        }
        // Types into the identity field and asks for a code; returns once the code stage shows.
        function toCodeStage(identity) {
            mouseClick(inSheet("identityField"))
            type(identity)
            keyClick(Qt.Key_Return)
            untilCodeStage()
        }
        // The code stage shows, laid out, so that its fields can be clicked.
        function untilCodeStage() {
            tryVerify(() => sheet().form.codeStage, 20000, "the code stage")
            waitForRendering(dash)
        }
        function texts(parent, prefix, count) {
            const out = []
            for (let i = 1; i <= count; ++i) {
                const t = findChild(parent, prefix + i)
                if (t && t.visible)
                    out.push(t.text)
            }
            return out
        }

        // ---- Welcome panel ----------------------------------------------------------------

        function test_firstStart() {
            verify(shown("emailSignIn"))
            compare(item("emailSignIn").text, "Войти через email")
            compare(findChild(item("emailSignIn"), "labelSymbol").name, "envelope")
            verify(shown("telegramSignIn"))
            compare(findChild(item("telegramSignIn"), "labelSymbol").name, "paperplane")
            verify(shown("supportLink"))
            compare(item("supportLink").Accessible.description, "Открывает чат поддержки в Telegram")
            compare(item("supportLink").effectiveKind, ReferenceButtonStyle.Text)
            verify(shown("privacyLink"))
            verify(!shown("accountMessage"))
            wait(100)
            compare(rig.refreshes(), 0)
            compare(rig.portalRequests(), 0)

            // The privacy link shows the sheet but leaves the flag alone.
            mouseClick(item("privacyLink"))
            compare(view.sheetID, "privacy")
            compare(sheet().title, "Конфиденциальность VPN")
            compare(sheet().symbol, "shield")
            verify(!view.hasReadPrivacyDisclosure)
            keyClick(Qt.Key_Escape)
            compare(view.sheetID, "")
            verify(shown("privacyLink"))
            compare(rig.refreshes(), 0)

            mouseClick(item("supportLink"))
            tryVerify(() => rig.openerCalls().some(c => c.startsWith("open https://")))

            // A sign-in button sets the flag before the sheet shows, and the refresh starts.
            mouseClick(item("telegramSignIn"))
            verify(rig.privacyFlagSet())
            compare(view.sheetID, "telegram")
            tryVerify(() => rig.refreshes() === 1)
            keyClick(Qt.Key_Escape)
            compare(view.sheetID, "")
            verify(!shown("privacyLink"))

            // A new start reads the flag back.
            start({ restart: true })
            verify(view.hasReadPrivacyDisclosure)
            verify(!shown("privacyLink"))
            tryVerify(() => rig.refreshes() === 1)
        }

        function test_accountMessage() {
            rig.setAccountMessage(timeoutLine)
            waitForRendering(dash)
            verify(!shown("accountMessage"))
            rig.setAccountMessage("Ошибка: " + timeoutLine + "\nДоступ по подписке приостановлен.")
            tryVerify(() => shown("accountMessage"))
            compare(item("accountMessage").text, "Доступ по подписке приостановлен.")
        }

        // ---- Sign-in sheet ------------------------------------------------------------------

        function test_emailForm() {
            openSignIn(false)
            compare(sheet().title, "Вход по email")
            compare(sheet().symbol, "envelope")
            compare(inSheet("signInHint").text, "Введите адрес почты, на который отправить код для входа.")
            compare(inSheet("fieldLabel").text, "Email")
            compare(inSheet("identityField").Accessible.name, "Электронная почта")
            verify(!inSheet("botLink").visible)
            compare(inSheet("signInPrimary").text, "Получить код")
            verify(!inSheet("signInPrimary").enabled)
            mouseClick(inSheet("identityField"))
            type(" ")
            verify(inSheet("signInPrimary").enabled, "any text counts")
            keyClick(Qt.Key_Backspace)
            verify(!inSheet("signInPrimary").enabled)

            // The code stage's hint comes from the challenge, not from what was typed.
            toCodeStage("  User@Example.COM ")
            compare(sheet().title, "Код для входа")
            compare(sheet().symbol, "envelope")
            compare(inSheet("signInHint").text, "Введите код из письма на user@example.com.")
            compare(inSheet("fieldLabel").text, "Одноразовый код")
            compare(inSheet("codeField").Accessible.name, "Одноразовый код")
            compare(inSheet("codeField").placeholderText, "12345678")
            compare(inSheet("changeIdentity").text, "Изменить email")
            compare(inSheet("signInPrimary").text, "Войти")
            verify(!inSheet("signInPrimary").enabled)

            // "Изменить email" goes back with the identity as typed.
            mouseClick(inSheet("changeIdentity"))
            verify(!sheet().form.codeStage)
            waitForRendering(dash)
            compare(inSheet("identityField").text, "  User@Example.COM ")
            keyClick(Qt.Key_Return)
            untilCodeStage()

            // The code from the portal signs in: the sheet closes, the connection panel shows.
            const code = rig.code("user@example.com")
            compare(code.length, 8)
            mouseClick(inSheet("codeField"))
            type(code)
            keyClick(Qt.Key_Return)
            tryVerify(() => view.sheetID === "", 20000, "the sheet closes itself")
            verify(rig.signedInNow())
            compare(rig.sessionLabel(), "user@example.com")
            tryVerify(() => shown("connectionPanel"))
        }

        function test_telegramForm() {
            openSignIn(true)
            compare(sheet().title, "Вход через Telegram")
            compare(sheet().symbol, "paperplane")
            compare(inSheet("signInHint").text,
                    "Введите ваш числовой Telegram ID. Его можно получить в боте @neravel_test_bot, в разделе Кабинет. Код придёт в боте @neravel_test_bot.")
            compare(inSheet("fieldLabel").text, "Telegram ID")
            compare(inSheet("identityField").placeholderText, "123456789")
            compare(inSheet("identityField").Accessible.name, "Числовой Telegram ID")
            verify(inSheet("botLink").visible)
            compare(inSheet("botLink").text, "Открыть бот @neravel_test_bot")
            mouseClick(inSheet("botLink"))
            tryVerify(() => rig.openerCalls().indexOf("open https://t.me/neravel_test_bot") >= 0)

            toCodeStage("123456789")
            compare(sheet().title, "Код для входа")
            compare(sheet().symbol, "paperplane")
            compare(inSheet("signInHint").text, "Введите код, который бот отправил в Telegram.")
            compare(inSheet("changeIdentity").text, "Изменить Telegram ID")
            verify(!inSheet("botLink").visible)
        }

        function test_returnTwiceSendsOneRequest() {
            const path = "/auth/email/login/request-code"
            openSignIn(false)
            rig.hold("POST", path)
            mouseClick(inSheet("identityField"))
            type(kEmail())
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Return)
            tryVerify(() => rig.held("POST", path) === 1, 20000)
            compare(inSheet("signInPrimary").text, "Подождите…")
            verify(!inSheet("signInPrimary").enabled)
            // The fields stay editable while the request runs.
            type("x")
            compare(inSheet("identityField").text, kEmail() + "x")
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_Return)
            wait(300)
            rig.release("POST", path)
            untilCodeStage()
            compare(rig.portalRequests("POST", path), 1)

            // A new code: the identity stage at once with "Подождите…", then the code stage
            // again with an empty code field.
            mouseClick(inSheet("codeField"))
            type("1234")
            rig.hold("POST", path)
            mouseClick(inSheet("requestNewCode"))
            verify(!sheet().form.codeStage)
            compare(inSheet("signInPrimary").text, "Подождите…")
            verify(inSheet("identityField").visible)
            waitForRendering(dash)
            tryVerify(() => rig.held("POST", path) === 1, 20000)
            rig.release("POST", path)
            untilCodeStage()
            compare(inSheet("codeField").text, "")
            compare(rig.portalRequests("POST", path), 2)
        }
        function kEmail() { return "user@example.com" }

        // A request that outlives its sheet completes without it; a new sheet starts afresh.
        function test_closingWhileARequestRuns() {
            const path = "/auth/email/login/request-code"
            openSignIn(false)
            rig.hold("POST", path)
            mouseClick(inSheet("identityField"))
            type(kEmail())
            keyClick(Qt.Key_Return)
            tryVerify(() => rig.held("POST", path) === 1, 20000)
            keyClick(Qt.Key_Escape)
            compare(view.sheetID, "")
            rig.release("POST", path)
            tryVerify(() => rig.held("POST", path) === 0, 20000)
            wait(200)
            verify(!dash.sheetLayer.presented)
            openSignIn(false)
            verify(!sheet().form.codeStage)
            compare(inSheet("identityField").text, "")
            verify(!inSheet("signInMessage").visible)
        }

        function test_errors() {
            openSignIn(false)
            // Return in an empty field still asks: the account client's check answers.
            mouseClick(inSheet("identityField"))
            keyClick(Qt.Key_Return)
            tryVerify(() => inSheet("signInMessage").visible, 20000)
            compare(inSheet("signInMessage").text, "Проверьте почту или числовой Telegram ID.")
            type("not-an-address")
            keyClick(Qt.Key_Return)
            tryVerify(() => !sheet().form.working)
            compare(inSheet("signInMessage").text, "Проверьте почту или числовой Telegram ID.")
            compare(inSheet("identityField").text, "not-an-address")
            verify(!sheet().form.codeStage)
            compare(rig.portalRequests(), 0)

            // Select all and type a good address: the message goes when the request starts.
            mouseClick(inSheet("identityField"))
            keyClick(Qt.Key_A, Qt.ControlModifier)
            type(kEmail())
            keyClick(Qt.Key_Return)
            untilCodeStage()
            verify(!inSheet("signInMessage").visible)

            // Seven digits; nothing the field takes is filtered.
            mouseClick(inSheet("codeField"))
            type("1234567")
            keyClick(Qt.Key_Return)
            tryVerify(() => inSheet("signInMessage").visible, 20000)
            compare(inSheet("signInMessage").text, "Введите восьмизначный код из сообщения.")
            type("x")
            compare(inSheet("codeField").text, "1234567x")
            keyClick(Qt.Key_Return)
            tryVerify(() => !sheet().form.working)
            compare(inSheet("signInMessage").text, "Введите восьмизначный код из сообщения.")

            // A wrong code: the portal's refusal, the stage and the code kept.
            keyClick(Qt.Key_Backspace)
            const right = rig.code(kEmail())
            const wrong = right === "00000000" ? "11111111" : "00000000"
            keyClick(Qt.Key_A, Qt.ControlModifier)
            type(wrong)
            mouseClick(inSheet("signInPrimary"))
            tryVerify(() => !sheet().form.working && inSheet("signInMessage").visible, 20000)
            compare(inSheet("signInMessage").text, "Ошибка сервиса (HTTP 400).")
            verify(sheet().form.codeStage)
            compare(inSheet("codeField").text, wrong)
            verify(inSheet("signInPrimary").enabled)
            verify(!rig.signedInNow())

            // A time-out alone shows no line.
            rig.setRequestTimeout(600)
            rig.hold("POST", "/auth/email/login/exchange-code")
            mouseClick(inSheet("codeField"))
            keyClick(Qt.Key_Return)
            tryVerify(() => sheet().form.working)
            tryVerify(() => !sheet().form.working, 20000)
            verify(!inSheet("signInMessage").visible)
            rig.release("POST", "/auth/email/login/exchange-code")
        }

        function test_signInRefusedWhileBusy() {
            openSignIn(false)
            toCodeStage(kEmail())
            rig.setBusy(true)
            mouseClick(inSheet("codeField"))
            type(rig.code(kEmail()))
            keyClick(Qt.Key_Return)
            tryVerify(() => inSheet("signInMessage").visible, 20000)
            compare(inSheet("signInMessage").text, "Сначала отключите VPN и дождитесь завершения операции.")
            verify(sheet().form.codeStage)
        }

        // ---- Help and privacy sheets --------------------------------------------------------

        function disclosureTexts() { return texts(sheet(), "disclosureText-", 6) }
        function policyLink() { return inSheet("privacyPolicyLink") }

        function test_privacyLinkRule_data() {
            return [
                { tag: "absent", options: {}, link: false },
                { tag: "http", options: { privacyURL: "http://neravel.example/privacy" }, link: false },
                { tag: "no host", options: { privacyURL: "https:///privacy" }, link: false },
                { tag: "a number", options: { privacyURL: "12345" }, link: false },
                { tag: "https", options: { privacyURL: "https://neravel.example/privacy" }, link: true },
            ]
        }
        function test_privacyLinkRule(data) {
            start(data.options)
            for (const kind of ["privacy", "help"]) {
                view.presentSheet(kind)
                waitForRendering(dash)
                compare(disclosureTexts().length, 6, kind)
                compare(policyLink().visible, data.link, kind)
                if (data.link) {
                    // The link is the disclosure's last item.
                    const column = findChild(sheet(), "privacyDisclosure")
                    const last = findChild(sheet(), "disclosureText-6")
                    verify(policyLink().mapToItem(column, 0, 0).y > last.mapToItem(column, 0, 0).y)
                    compare(policyLink().text, "Политика конфиденциальности")
                }
                view.closeSheet()
            }
            if (data.link) {
                view.presentSheet("privacy")
                waitForRendering(dash)
                const scroller = findChild(sheet(), "sheetScroller")
                scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height)
                waitForRendering(dash)
                mouseClick(policyLink())
                tryVerify(() => rig.openerCalls().indexOf("open https://neravel.example/privacy") >= 0)
            }
        }

        function test_helpSheet() {
            view.presentSheet("help")
            waitForRendering(dash)
            compare(sheet().title, "Как подключиться")
            compare(sheet().symbol, "questionmark.circle")
            compare(texts(sheet(), "helpText-", 3).length, 3)
            compare(inSheet("helpText-3").text,
                    "Нажмите «Подключить VPN» и разрешите системе добавить конфигурацию VPN. Отключиться можно на главном экране.")
            verify(inSheet("helpDivider").visible)
            const heading = inSheet("helpPrivacyHeading")
            compare(heading.text, "Конфиденциальность VPN")
            compare(heading.Accessible.role, Accessible.Heading)
            compare(disclosureTexts()[0], "Выдача ключа")
            compare(inSheet("disclosureText-1").Accessible.role, Accessible.Heading)
        }
    }
}
