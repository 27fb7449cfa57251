// A modal alert over the window: a title, a message and its buttons in order. Escape counts as
// the cancel button. `wanted` says whether the alert should be up. When the user takes it down
// (a button, after its own action, or Escape) `dismissed` runs; when `wanted` goes false it
// just goes.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design

T.Popup {
    id: alert

    property string title
    property string message
    // [{ text, role: "destructive" | "cancel" | "", action: function }]
    property var buttons: []
    property bool wanted: false
    signal dismissed()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape
    padding: 20
    width: Math.min(340, (parent ? parent.width : 340) - 32)
    implicitHeight: contentHeight + topPadding + bottomPadding

    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open()
    onClosed: {
        if (!wanted)
            return
        dismissed()
        // Still wanted: shown again, as a binding to a value that stayed set would.
        if (wanted)
            Qt.callLater(() => { if (alert.wanted && !alert.visible) alert.open() })
    }

    // The popup sets the dimmer's own opacity; the shade is in its colour.
    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, ReferencePalette.dark ? 0.5 : 0.3)
    }

    background: Rectangle {
        radius: 16
        color: ReferencePalette.surface
        border.width: 1
        border.color: ReferencePalette.border
    }

    contentItem: ColumnLayout {
        spacing: 14

        Text {
            objectName: "alertTitle"
            Layout.fillWidth: true
            text: alert.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: ReferenceTypography.weighted(TextStyle.headline, Font.Bold)
            color: ReferencePalette.ink
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Text {
            objectName: "alertMessage"
            Layout.fillWidth: true
            visible: text.length > 0
            text: alert.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: TextStyle.footnote
            color: ReferencePalette.ink
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: alert.buttons
                delegate: T.AbstractButton {
                    id: button
                    required property var modelData
                    required property int index
                    objectName: "alertButton-" + index
                    text: modelData.text
                    Layout.fillWidth: true
                    implicitHeight: 44
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    background: Rectangle {
                        radius: 12
                        color: button.down ? ReferencePalette.raised : ReferencePalette.background
                    }
                    contentItem: Text {
                        text: button.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font: ReferenceTypography.weighted(ReferenceTypography.body,
                                                           button.modelData.role === "cancel" ? Font.DemiBold : Font.Normal)
                        color: button.modelData.role === "destructive" ? ReferencePalette.danger : ReferencePalette.accent
                    }
                    onClicked: {
                        if (button.modelData.action)
                            button.modelData.action()
                        alert.close()
                    }
                }
            }
        }
    }
}
