// A button whose label is a whole row or card: the label unchanged, dimmed while pressed.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

T.AbstractButton {
    id: control
    padding: 0
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    Layout.fillWidth: true
    focusPolicy: Qt.StrongFocus
    opacity: down ? 0.79 : 1
    Accessible.role: Accessible.Button
}
