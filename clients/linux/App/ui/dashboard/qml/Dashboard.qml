// The window's content: the header, the scrolling content area with one panel, and the tab bar
// of a signed-in user, over the background colour; the sheet layer, the file picker and the
// three alerts above them. All state lives in the dashboard object (C++); this only draws it.
import QtQuick
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Window
import Neravel.Design
import Neravel.Dashboard

Rectangle {
    id: root
    objectName: "dashboard"

    required property var dashboard
    readonly property bool alertUp: removalAlert.visible || errorAlert.visible || catalogAlert.visible
    // Escape belongs to the help panel only while nothing else is on screen.
    readonly property bool shortcutsFree: dashboard.sheetID === "" && !alertUp && !dashboard.picking
    readonly property alias sheetLayer: layer
    readonly property alias picker: picker

    color: ReferencePalette.background

    // The scene phase: the window is the active one.
    Binding {
        target: root.dashboard
        property: "sceneActive"
        value: root.Window.active
    }
    // "Shown" each time the window comes on screen.
    readonly property bool onScreen: root.Window.window !== null && root.Window.window.visible
    property bool announced: false
    function announce() {
        if (onScreen && !announced)
            dashboard.shown()
        announced = onScreen
    }
    onOnScreenChanged: announce()
    Component.onCompleted: {
        announce()
        syncSheet()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        DashboardHeader {
            Layout.fillWidth: true
            dashboard: root.dashboard
            shortcutsFree: root.shortcutsFree
        }

        Item {
            id: content
            objectName: "contentArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            Flickable {
                id: scroller
                objectName: "contentScroller"
                anchors.fill: parent
                clip: true
                contentWidth: width
                contentHeight: column.height
                boundsBehavior: Flickable.StopAtBounds
                flickableDirection: Flickable.VerticalFlick

                Item {
                    id: column
                    objectName: "contentColumn"
                    width: Math.min(540, scroller.width)
                    x: (scroller.width - width) / 2
                    height: panelBox.height

                    Item {
                        id: panelBox
                        x: 20
                        width: column.width - 40
                        readonly property string choice: root.dashboard.showingHelp ? "help"
                                                       : root.dashboard.signedIn ? "connection" : "welcome"
                        readonly property real padding: choice === "connection" ? 16 : 0
                        readonly property real minimum: choice === "help" ? 0 : content.height
                        height: Math.max(minimum, (panel.item ? panel.item.implicitHeight : 0) + 2 * padding)

                        Loader {
                            id: panel
                            objectName: "panelLoader"
                            width: parent.width
                            y: panelBox.choice === "help" ? 0 : (panelBox.height - height) / 2
                            height: item ? item.implicitHeight : 0
                            sourceComponent: panelBox.choice === "help" ? helpPanel
                                           : panelBox.choice === "connection" ? connectionPanel : welcomePanel
                        }
                    }
                }
            }
        }

        DashboardTabBar {
            Layout.fillWidth: true
            visible: root.dashboard.signedIn
            dashboard: root.dashboard
            shortcutsFree: root.shortcutsFree
        }
    }

    Component { id: helpPanel; HelpPanel { dashboard: root.dashboard } }
    Component { id: welcomePanel; WelcomePanel { dashboard: root.dashboard } }
    Component { id: connectionPanel; ConnectionPanel { dashboard: root.dashboard } }

    // ---- Sheets ---------------------------------------------------------------------------

    SheetLayer {
        id: layer
        property bool replacing: false
        // The id of the sheet on show; empty while none is.
        property string presentedID: ""
        onDismissed: {
            presentedID = ""
            if (!replacing)
                root.dashboard.closeSheet()
        }
    }

    // The sheet of each kind. A kind without its own component shows the frame only, with the
    // sheet's title, symbol and close title.
    readonly property var sheetComponents: ({
        signIn: signInSheet,
        help: helpSheet,
        privacy: privacySheet,
        review: importSheet,
        journal: journalSheet,
        profile: profileSheet,
        topUp: topUpSheet,
        account: accountSheet,
        servers: serversSheet,
    })

    Component {
        id: placeholderSheet
        SheetPanel {
            property string kind
            objectName: "sheet-" + kind
        }
    }

    Component { id: signInSheet; SignInSheet {} }
    Component { id: helpSheet; HelpSheet {} }
    Component { id: importSheet; ImportSheet {} }
    Component { id: journalSheet; JournalSheet {} }
    Component { id: profileSheet; ProfileDetailsSheet {} }
    Component { id: privacySheet; PrivacySheet {} }
    Component { id: topUpSheet; TopUpSheet {} }
    Component { id: accountSheet; AccountSheet {} }
    Component { id: serversSheet; ServerListSheet {} }

    function syncSheet() {
        const id = dashboard.sheetID
        if (id === "") {
            if (layer.presented)
                layer.dismissSheet()
            return
        }
        if (layer.presented && layer.presentedID === id)
            return
        const own = sheetComponents[dashboard.sheetKind]
        layer.replacing = true
        if (own)
            layer.present(own, { dashboard: dashboard })
        else
            layer.present(placeholderSheet, { title: dashboard.sheetTitle, symbol: dashboard.sheetSymbol,
                                              closeTitle: dashboard.sheetCloseTitle, kind: dashboard.sheetKind })
        layer.presentedID = id
        layer.replacing = false
    }

    Connections {
        target: root.dashboard
        function onSheetChanged() { root.syncSheet() }
        function onChanged() {
            if (root.dashboard.picking && !picker.visible)
                picker.open()
        }
    }

    // ---- The profile file picker ------------------------------------------------------------

    FileDialog {
        id: picker
        objectName: "profilePicker"
        fileMode: FileDialog.OpenFile
        onAccepted: root.dashboard.importPicked(selectedFile)
        onRejected: root.dashboard.importCancelled()
    }

    // ---- Alerts -------------------------------------------------------------------------------

    DashboardAlert {
        id: removalAlert
        objectName: "removalAlert"
        title: "Удалить профиль?"
        message: "Импортированный профиль будет удалён с этого устройства."
        wanted: root.dashboard.confirmRemoval
        buttons: [
            { text: "Удалить", role: "destructive", action: () => root.dashboard.confirmRemove() },
            { text: "Отмена", role: "cancel", action: null },
        ]
        onDismissed: root.dashboard.confirmRemoval = false
    }

    DashboardAlert {
        id: errorAlert
        objectName: "errorAlert"
        title: "Neravel VPN"
        message: root.dashboard.errorText !== undefined && root.dashboard.errorText !== null ? root.dashboard.errorText : ""
        wanted: root.dashboard.errorText !== undefined && root.dashboard.errorText !== null
        buttons: [{ text: "Закрыть", role: "cancel", action: null }]
        onDismissed: root.dashboard.dismissError()
    }

    DashboardAlert {
        id: catalogAlert
        objectName: "catalogAlert"
        title: "Не удалось обновить подписку"
        message: root.dashboard.catalogWarningMessage
        wanted: root.dashboard.catalogWarningShown
        buttons: [
            { text: "Продолжить", role: "cancel", action: () => root.dashboard.catalogContinue() },
            { text: "Обратиться в поддержку", role: "", action: () => root.dashboard.catalogSupport() },
        ]
        onDismissed: root.dashboard.catalogDismissed()
    }
}
