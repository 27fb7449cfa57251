// What the sheet tests share: a fresh dashboard over the rig's controller for each test, the
// window made active, and ways to find, pick and picture things.
import QtQuick
import QtQuick.Window
import QtTest
import Neravel.Design
import Neravel.Dashboard

TestCase {
    id: base
    when: windowShown

    // The item the dashboard fills.
    required property Item stage
    property var dash: null
    property var view: null

    Component {
        id: screen
        Dashboard { anchors.fill: parent }
    }

    function start(settings) {
        // The dashboard of an earlier start goes before its object does.
        if (dash) {
            dash.destroy()
            dash = null
            wait(0)
        }
        stage.width = 520
        stage.height = 660
        view = rig.reset(settings || "")
        dash = createTemporaryObject(screen, stage, { dashboard: view })
        stage.Window.window.requestActivate()
        tryVerify(() => stage.Window.active, 5000, "the window becomes active")
        settle()
        // Each test starts from an empty journal.
        rig.clearJournal()
    }
    function cleanup() {
        rig.stopHost()
        dash = null
        view = null
        Appearance.scheme = "light"
    }

    // Events, bindings and layouts done (waitForRendering would wait out its time-out when
    // nothing changes on screen).
    function settle() {
        wait(30)
        waitForItemPolished(dash)
    }
    function item(name) { return findChild(dash, name) }
    function sheet() { return dash.sheetLayer.sheet }
    function inSheet(name) { return findChild(sheet(), name) }
    function shown(i) { return i !== null && i.visible }
    // The names of the visible items in the sheet's body, top to bottom.
    function visibleInSheet() {
        const names = []
        const body = inSheet("sheetBody")
        for (let i = 0; i < body.children.length; ++i) {
            const c = body.children[i]
            if (c.visible && c.objectName !== "")
                names.push(c.objectName)
        }
        return names
    }
    // A file through the dashboard's profile picker, read and inspected.
    function pickProfile(url) {
        view.requestImport()
        tryVerify(() => dash.picker.visible)
        choose(dash.picker, url)
        confirm(dash.picker)
        tryVerify(() => !view.reading, 10000)
        settle()
    }
    // The first visible item among the window's items (the file dialogs draw theirs in the
    // window's overlay) for which test() holds.
    function itemWhere(test, from) {
        const start = from || stage.Window.contentItem
        for (let i = 0; i < start.children.length; ++i) {
            const c = start.children[i]
            if (!c.visible)
                continue
            if (test(c))
                return c
            const found = itemWhere(test, c)
            if (found)
                return found
        }
        return null
    }
    function waitForItem(test, what) {
        let found = null
        tryVerify(() => (found = itemWhere(test)) !== null, 5000, what)
        return found
    }
    // In an open file dialog: goes to the file's folder and clicks the file, as the user does.
    function choose(dialog, url) {
        const text = url.toString()
        const name = decodeURIComponent(text.substring(text.lastIndexOf("/") + 1))
        dialog.currentFolder = text.substring(0, text.lastIndexOf("/"))
        mouseClick(waitForItem(c => c.fileName === name && c.fileUrl !== undefined, "the dialog lists " + name))
    }
    // Presses the dialog's own accepting button (Qt's own dialog names it "Open" also when it
    // saves).
    function confirm(dialog) {
        const labels = dialog.fileMode === 2 ? ["Save", "Open"] : ["Open"]
        const button = waitForItem(c => labels.indexOf(c.text) >= 0 && c.clicked !== undefined && c.enabled,
                                   "the dialog's accepting button")
        mouseClick(button)
        tryVerify(() => !dialog.visible)
    }
    // Clicks an item where it is once its layout has placed it.
    // Clicks an item where it is once its layout has placed it, scrolling the sheet to it first
    // as the user would.
    function press(item) {
        wait(20)
        waitForItemPolished(item.parent)
        const scroller = sheet() ? findChild(sheet(), "sheetScroller") : null
        if (scroller && isAncestor(scroller, item)) {
            const top = item.mapToItem(scroller.contentItem, 0, 0).y
            if (top < scroller.contentY || top + item.height > scroller.contentY + scroller.height)
                scroller.contentY = Math.max(0, Math.min(top, scroller.contentHeight - scroller.height))
        }
        mouseClick(item)
    }
    function isAncestor(ancestor, item) {
        for (let p = item; p; p = p.parent)
            if (p === ancestor)
                return true
        return false
    }
    // Replaces a field's text as typing does.
    function type(field, text) {
        press(field)
        field.selectAll()
        keyClick(Qt.Key_Delete)
        for (const c of text)
            keyClick(c)
    }
    function picture(name) {
        wait(100)
        verify(rig.shot(dash, name), "screenshot " + name)
    }
}
