// Shows one sheet at a time as a modal layer over the window: the panel centred at the size it
// asks for, never below its minimum; nothing below takes input while it shows.
import QtQuick
import Neravel.Design

Item {
    id: layer

    property Item sheet: null
    readonly property bool presented: sheet !== null

    signal dismissed()

    anchors.fill: parent
    z: 1000
    visible: presented

    // Makes a sheet from component (its root a SheetPanel) in place of the one showing.
    function present(component, properties) {
        dismissSheet()
        const made = component.createObject(holder, properties || {})
        if (!made)
            return null
        made.anchors.fill = holder
        sheet = made
        made.forceActiveFocus()
        return made
    }

    function dismissSheet() {
        if (!sheet)
            return
        const gone = sheet
        sheet = null
        gone.visible = false
        gone.destroy()
        layer.dismissed()
    }

    Rectangle {
        anchors.fill: parent
        color: "#000000"
        opacity: ReferencePalette.dark ? 0.5 : 0.3
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        preventStealing: true
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Item {
        id: holder
        anchors.centerIn: parent
        width: layer.sheet ? Math.max(layer.sheet.minimumWidth, Math.min(layer.sheet.implicitWidth, layer.width)) : 0
        height: layer.sheet ? Math.max(layer.sheet.minimumHeight, Math.min(layer.sheet.implicitHeight, layer.height)) : 0
    }
}
