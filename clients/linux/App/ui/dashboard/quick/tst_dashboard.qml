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
        name: "Dashboard"
        when: windowShown

        property var dash: null
        property var view: null

        function init() {
            Appearance.scheme = "light"
            root.width = 520
            root.height = 660
            view = rig.reset(false)
            dash = createTemporaryObject(screen, root, { dashboard: view })
            activate()
        }
        function cleanup() {
            dash = null
            view = null
        }
        function cleanupTestCase() { Appearance.scheme = "light" }

        function activate() {
            root.Window.window.requestActivate()
            tryVerify(() => root.Window.active, 5000, "the window becomes active")
            tryVerify(() => view.sceneActive)
        }
        function item(name) { return findChild(dash, name) }
        // Layouts and bindings done, a frame drawn.
        function settle() { waitForRendering(dash) }
        function panel() {
            for (const name of ["helpPanel", "welcomePanel", "connectionPanel"]) {
                const p = item(name)
                if (p && p.visible)
                    return name
            }
            return ""
        }
        function shown(name) {
            const i = item(name)
            return i !== null && i.visible
        }
        function openMenu() {
            settle()
            mouseClick(item("profileMenu"))
            tryVerify(() => item("profileMenu").menu.opened)
            settle()
        }
        function menuTexts() {
            const texts = []
            for (const id of ["details", "refresh", "useSaved", "import", "remove"]) {
                const i = findChild(item("profileMenu").menu.contentItem, "menuItem-" + id)
                if (i && i.visible)
                    texts.push(i.text)
            }
            return texts
        }
        function pressAlertButton(alertName, index) {
            const alert = item(alertName)
            const button = findChild(alert.contentItem, "alertButton-" + index)
            verify(button !== null, alertName + " button " + index)
            mouseClick(button)
        }

        function test_activationWaitsForThePrivacyNotice() {
            compare(rig.journalCount("ui_open"), 1)
            wait(50)
            verify(!rig.controllerSceneActive(), "active window, notice not read")
            compare(rig.refreshes(), 0)
            view.hasReadPrivacyDisclosure = true
            tryVerify(() => rig.refreshes() === 1)
            verify(rig.controllerSceneActive())
            // Leaving the window to another tells the controller; coming back refreshes again.
            verify(rig.showOtherWindow(true))
            tryVerify(() => rig.otherWindowActive() && !root.Window.active, 5000)
            tryVerify(() => !rig.controllerSceneActive())
            rig.showOtherWindow(false)
            activate()
            tryVerify(() => rig.refreshes() === 2)
            compare(rig.portalRequests(), 0)
        }

        function test_signedOutHeaderAndHelp() {
            verify(shown("brandIcon"))
            compare(item("productTitle").text, "Neravel VPN")
            verify(shown("helpButton"))
            verify(!shown("profileMenu"))
            verify(!shown("tabBar"))
            compare(panel(), "welcomePanel")
            const button = item("helpButton")
            compare(item("helpSymbol").name, "questionmark.circle")
            compare(button.Accessible.name, "Помощь")
            mouseClick(button)
            compare(panel(), "helpPanel")
            compare(item("helpSymbol").name, "chevron.left")
            compare(button.Accessible.name, "Назад")
            keyClick(Qt.Key_Escape)
            compare(panel(), "welcomePanel")
            mouseClick(button)
            mouseClick(button)
            compare(panel(), "welcomePanel")
            // The welcome panel sits centred in the content area.
            const content = item("contentArea")
            const welcome = item("welcomePanel")
            const p = welcome.mapToItem(content, 0, 0)
            fuzzyCompare(p.y + welcome.height / 2, content.height / 2, 1)
        }

        function test_signedInTabs() {
            rig.signIn(false)
            settle()
            verify(shown("profileMenu"))
            verify(!shown("helpButton"))
            verify(shown("tabBar"))
            compare(panel(), "connectionPanel")
            verify(item("vpnTab").selected)
            verify(!item("helpTab").selected)
            mouseClick(item("helpTab"))
            compare(panel(), "helpPanel")
            verify(item("helpTab").selected && !item("vpnTab").selected)
            verify(item("helpTab").Accessible.selected)
            keyClick(Qt.Key_Escape)
            compare(panel(), "connectionPanel")
            mouseClick(item("helpTab"))
            mouseClick(item("vpnTab"))
            compare(panel(), "connectionPanel")

            // "Профиль" opens the account sheet and is never the selected tab.
            mouseClick(item("accountTab"))
            compare(view.sheetID, "account")
            verify(!item("accountTab").selected)
            const sheet = dash.sheetLayer.sheet
            compare(sheet.title, "Профиль")
            compare(sheet.symbol, "person")

            // While a sheet is up, Escape is the sheet's: help stays.
            view.showingHelp = true
            settle()
            keyClick(Qt.Key_Escape)
            compare(view.sheetID, "")
            verify(view.showingHelp)
            keyClick(Qt.Key_Escape)
            verify(!view.showingHelp)
        }

        function test_signOutClosesTheAccountSheetAndHelp() {
            rig.signIn(false)
            settle()
            view.showingHelp = true
            settle()
            mouseClick(item("accountTab"))
            compare(view.sheetID, "account")
            rig.signOut()
            settle()
            compare(view.sheetID, "")
            verify(!dash.sheetLayer.presented)
            compare(panel(), "welcomePanel")
            // Another sheet stays.
            rig.signIn(false)
            settle()
            view.presentSheet("journal")
            settle()
            rig.signOut()
            settle()
            compare(view.sheetID, "journal")
            compare(dash.sheetLayer.sheet.title, "Журнал диагностики")
        }

        function test_wideWindow() {
            rig.signIn(false)
            settle()
            root.width = 900
            root.height = 700
            const column = item("contentColumn")
            tryCompare(column, "width", 540)
            compare(column.mapToItem(dash, 0, 0).x, 180)
            compare(item("header").width, 900)
            compare(item("tabBar").width, 900)
            root.width = 375
            root.height = 425
            tryCompare(column, "width", 375)
            compare(item("connectionPanel").width, 335)
        }

        function test_profileMenuOfAnImportedFile() {
            rig.signIn(true)
            settle()
            openMenu()
            compare(menuTexts(), ["Сведения о профиле", "Импортировать другой профиль", "Удалить профиль"])
            keyClick(Qt.Key_Escape)
            rig.setPhase("connected")
            settle()
            openMenu()
            compare(menuTexts(), ["Сведения о профиле"])
            mouseClick(findChild(item("profileMenu").menu.contentItem, "menuItem-details"))
            compare(view.sheetID, "profile")
            compare(dash.sheetLayer.sheet.title, "Сведения о профиле")
        }

        function test_removalRefusedWhileTheConnectionRuns() {
            rig.signIn(true)
            settle()
            rig.holdRunningConnection()
            settle()
            openMenu()
            mouseClick(findChild(item("profileMenu").menu.contentItem, "menuItem-remove"))
            tryVerify(() => item("removalAlert").opened)
            compare(findChild(item("removalAlert").contentItem, "alertTitle").text, "Удалить профиль?")
            pressAlertButton("removalAlert", 0)
            tryVerify(() => item("errorAlert").opened)
            compare(findChild(item("errorAlert").contentItem, "alertMessage").text,
                    "Сначала отключите VPN и дождитесь завершения операции.")
            verify(!view.confirmRemoval)
            pressAlertButton("errorAlert", 0)
            tryVerify(() => !item("errorAlert").visible)
            compare(view.errorText, undefined)
        }

        function test_catalogWarningWaitsAndOpensSupport() {
            rig.setCatalogWarning(true)
            tryVerify(() => item("catalogAlert").opened)
            view.presentSheet("help")
            settle()
            tryVerify(() => !item("catalogAlert").visible)
            keyClick(Qt.Key_Escape)
            compare(view.sheetID, "")
            tryVerify(() => item("catalogAlert").opened)
            pressAlertButton("catalogAlert", 1)
            tryVerify(() => rig.openerCalls().indexOf("open " + rig.supportLink) >= 0)
        }

        function test_pickerCancelShowsNothing() {
            rig.signIn(false)
            settle()
            openMenu()
            mouseClick(findChild(item("profileMenu").menu.contentItem, "menuItem-import"))
            verify(view.picking)
            tryVerify(() => dash.picker.visible)
            compare(rig.journalCount("ui_import"), 1)
            dash.picker.reject()
            tryVerify(() => !view.picking)
            wait(50)
            verify(!item("errorAlert").visible)
        }

        function test_mainButtonOpensTopUpOnAUsedUpBalance() {
            rig.signIn(false, 0)
            settle()
            compare(findChild(dash, "statusHint").text, "Пополните баланс для подключения.")
            mouseClick(item("mainButton"))
            compare(view.sheetID, "topUp")
            compare(dash.sheetLayer.sheet.title, "Пополнить баланс")
            compare(dash.sheetLayer.sheet.symbol, "wallet.bifold")
        }

        function fresh(realOpener) {
            dash.destroy()
            view = rig.reset(realOpener)
            dash = createTemporaryObject(screen, root, { dashboard: view })
            activate()
        }

        function test_aLinkOpensInAnotherProcessWithoutOpenSSL() {
            fresh(true)
            rig.setCatalogWarning(true)
            tryVerify(() => item("catalogAlert").opened)
            pressAlertButton("catalogAlert", 1)
            tryVerify(() => rig.openedByCommand().indexOf(rig.supportLink) >= 0, 10000)
            verify(!rig.openSSLMapped())
        }

        function test_screenshots() {
            const sizes = [[520, 660], [375, 425], [900, 700]]
            for (const scheme of ["light", "dark"]) {
                Appearance.scheme = scheme
                fresh(false)
                for (const s of sizes) {
                    root.width = s[0]
                    root.height = s[1]
                    waitForRendering(dash)
                    verify(rig.shot(dash, "signed-out-" + s[0] + "x" + s[1]))
                }
                root.width = 520
                root.height = 660
                view.showingHelp = true
                settle()
                waitForRendering(dash)
                verify(rig.shot(dash, "signed-out-help"))
                view.showingHelp = false
                rig.signIn(false)
                settle()
                for (const s of sizes) {
                    root.width = s[0]
                    root.height = s[1]
                    waitForRendering(dash)
                    verify(rig.shot(dash, "signed-in-" + s[0] + "x" + s[1]))
                }
                root.width = 520
                root.height = 660
                view.showingHelp = true
                settle()
                waitForRendering(dash)
                verify(rig.shot(dash, "signed-in-help"))
                view.showingHelp = false
                openMenu()
                waitForRendering(dash)
                verify(rig.shot(dash, "profile-menu"))
                keyClick(Qt.Key_Escape)
                view.presentSheet("account")
                waitForRendering(dash)
                verify(rig.shot(dash, "sheet-account"))
                view.closeSheet()

                rig.signIn(true)

                settle()
                view.confirmRemoval = true
                tryVerify(() => item("removalAlert").opened)
                waitForRendering(dash)
                verify(rig.shot(dash, "alert-removal"))
                view.confirmRemoval = false
                tryVerify(() => !item("removalAlert").visible)
                rig.holdRunningConnection()
                settle()
                openMenu()
                mouseClick(findChild(item("profileMenu").menu.contentItem, "menuItem-remove"))
                tryVerify(() => item("removalAlert").opened)
                pressAlertButton("removalAlert", 0)
                tryVerify(() => item("errorAlert").opened)
                waitForRendering(dash)
                verify(rig.shot(dash, "alert-error"))
                pressAlertButton("errorAlert", 0)
                tryVerify(() => !item("errorAlert").visible)
                rig.setCatalogWarning(true)
                tryVerify(() => item("catalogAlert").opened)
                waitForRendering(dash)
                verify(rig.shot(dash, "alert-catalog"))
                rig.setCatalogWarning(false)
                tryVerify(() => !item("catalogAlert").visible)
            }
        }
    }
}
