// A server's title with its metrics and an optional description, centred, at a fixed height:
// an invisible sizing block of two title lines and the longest description holds the room, so
// the text keeps its height when the metrics or the lock change.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

Item {
    id: root

    property string title
    property string metrics
    property var description: null
    property bool locked: false
    // The text colour of the surroundings.
    property color textColor: ReferencePalette.ink

    readonly property bool hasDescription: description !== null && description !== undefined
    readonly property string longDescription: hasDescription ? description + " · смена после отключения" : ""

    implicitWidth: Math.max(sizing.implicitWidth, shown.implicitWidth)
    implicitHeight: Math.max(sizing.implicitHeight, shown.implicitHeight)
    Layout.fillWidth: true

    component Lines: Column {
        id: lines
        property string titleText
        property string descriptionText
        property bool withDescription
        property color titleColor
        anchors.centerIn: parent
        spacing: 3
        Text {
            objectName: "titleLine"
            width: lines.width
            text: lines.titleText
            textFormat: Text.PlainText
            font: ReferenceTypography.weighted(ReferenceTypography.body, Font.DemiBold)
            color: lines.titleColor
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            objectName: "descriptionLine"
            visible: lines.withDescription
            width: lines.width
            text: lines.descriptionText
            textFormat: Text.PlainText
            font: ReferenceTypography.caption
            color: ReferencePalette.muted
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
    }

    Lines {
        id: sizing
        objectName: "sizingBlock"
        width: root.width
        titleColor: root.textColor
        opacity: 0
        Accessible.ignored: true
        titleText: "0\n0"
        descriptionText: root.longDescription
        withDescription: root.hasDescription
    }

    Lines {
        id: shown
        objectName: "shownBlock"
        width: root.width
        titleColor: root.textColor
        titleText: root.title + root.metrics
        descriptionText: root.locked ? root.longDescription : (root.hasDescription ? root.description : "")
        withDescription: root.hasDescription
    }
}
