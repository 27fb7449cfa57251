// A server's flag as a rounded square, or the fallback symbol on a quiet tile when the flag
// image is missing or unreadable. Hidden from accessibility tools.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

Item {
    id: badge

    property var flag: null
    property string fallback: "server.rack"
    property real size: 36
    readonly property real radius: size * 11 / 36
    readonly property bool showsFlag: image.loaded

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    Layout.preferredWidth: size
    Layout.preferredHeight: size
    Layout.maximumWidth: size
    Layout.maximumHeight: size
    Accessible.ignored: true

    RoundedImage {
        id: image
        objectName: "flagImage"
        anchors.fill: parent
        radius: badge.radius
        source: badge.flag ? ReferenceServerName.imagePath(badge.flag) : ""
        visible: loaded
    }

    Rectangle {
        objectName: "fallbackTile"
        anchors.fill: parent
        visible: !image.loaded
        radius: badge.radius
        color: ReferencePalette.accentQuiet
        SystemSymbol {
            objectName: "fallbackSymbol"
            anchors.centerIn: parent
            name: badge.fallback
            size: badge.size * 0.5
            weight: Font.Medium
            color: ReferencePalette.accent
        }
    }
}
