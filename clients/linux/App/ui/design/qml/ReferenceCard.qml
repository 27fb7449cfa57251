// The card look: surface fill under the content and a 1-point outline over it, in `stroke`
// when given, else the palette's border. The content brings its own padding.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design

T.Control {
    id: card

    property var stroke: null

    padding: 0
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    Layout.fillWidth: true

    background: Rectangle {
        radius: 16
        color: ReferencePalette.surface
    }

    // Over the content; a plain rectangle takes no clicks, so controls inside stay usable.
    readonly property Item outline: Rectangle {
        parent: card
        anchors.fill: parent
        z: 1
        radius: 16
        color: "transparent"
        border.width: 1
        border.color: card.stroke ? card.stroke : ReferencePalette.border
    }
}
