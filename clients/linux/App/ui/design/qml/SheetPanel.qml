// The frame of every sheet: a header with the symbol tile, the title and the close button, a
// separator, and a scrolling body. The close button and Escape both dismiss the sheet through
// the sheet layer that shows the panel.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design

FocusScope {
    id: panel

    required property string title
    property string closeTitle: "Закрыть"
    property string symbol: "info.circle"
    default property alias content: body.data

    readonly property real minimumWidth: 340
    readonly property real minimumHeight: 270
    implicitWidth: 470
    implicitHeight: 400

    signal dismissed()

    function dismiss() {
        for (let p = panel.parent; p; p = p.parent) {
            if (typeof p.dismissSheet === "function") {
                p.dismissSheet()
                break
            }
        }
        panel.dismissed()
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: panel.visible
        onActivated: panel.dismiss()
    }

    Rectangle {
        id: frame
        objectName: "sheetFrame"
        anchors.centerIn: parent
        width: Math.max(panel.minimumWidth, panel.width)
        height: Math.max(panel.minimumHeight, panel.height)
        color: ReferencePalette.surface

        Item {
            id: header
            objectName: "sheetHeader"
            width: parent.width
            height: headerRow.implicitHeight + 21 + 14

            RowLayout {
                id: headerRow
                x: 18
                y: 21
                width: parent.width - 36
                spacing: 11

                Rectangle {
                    objectName: "sheetTile"
                    implicitWidth: 40
                    implicitHeight: 40
                    radius: 11
                    color: ReferencePalette.accentQuiet
                    Accessible.ignored: true
                    SystemSymbol {
                        objectName: "sheetSymbol"
                        anchors.centerIn: parent
                        name: panel.symbol
                        size: 19
                        weight: Font.Medium
                        color: ReferencePalette.accent
                    }
                }

                Text {
                    objectName: "sheetTitle"
                    Layout.fillWidth: true
                    text: panel.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: ReferenceTypography.weighted(TextStyle.title2, Font.Bold)
                    color: ReferencePalette.ink
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }

                T.AbstractButton {
                    id: closeButton
                    objectName: "closeButton"
                    implicitWidth: 44
                    implicitHeight: 44
                    padding: 0
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: panel.closeTitle
                    background: Rectangle {
                        radius: 11
                        color: ReferencePalette.background
                    }
                    contentItem: Item {
                        SystemSymbol {
                            anchors.centerIn: parent
                            name: "xmark"
                            size: ReferenceTypography.body.pixelSize
                            color: ReferencePalette.muted
                        }
                    }
                    onClicked: panel.dismiss()
                }
            }
        }

        Rectangle {
            objectName: "sheetSeparator"
            x: 18
            y: header.height
            width: parent.width - 36
            height: 1
            color: ReferencePalette.border
            Accessible.ignored: true
        }

        Flickable {
            id: scroller
            objectName: "sheetScroller"
            y: header.height + 1
            width: parent.width
            height: parent.height - y
            clip: true
            contentWidth: width
            contentHeight: body.implicitHeight + 14 + 20
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: body
                objectName: "sheetBody"
                // Buttons inside take the secondary kind unless they set their own.
                readonly property int buttonKind: ReferenceButtonStyle.Secondary
                x: 18
                y: 14
                width: scroller.width - 36
                spacing: 14
            }

            T.ScrollBar.vertical: T.ScrollBar {
                id: bar
                objectName: "sheetScrollBar"
                policy: T.ScrollBar.AsNeeded
                padding: 2
                implicitWidth: 10
                contentItem: Rectangle {
                    implicitWidth: 6
                    radius: 3
                    color: ReferencePalette.muted
                    opacity: bar.size < 1 ? 0.5 : 0
                }
            }
        }
    }
}
