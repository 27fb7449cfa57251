// A single-line text field with its own focus outline: accent while it has keyboard focus.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design

T.TextField {
    id: field

    leftPadding: 12
    rightPadding: 12
    topPadding: 11
    bottomPadding: 11
    implicitWidth: Math.max(contentWidth, placeholder.implicitWidth) + leftPadding + rightPadding
    implicitHeight: Math.max(48, contentHeight + topPadding + bottomPadding)
    color: ReferencePalette.ink
    placeholderTextColor: ReferencePalette.muted
    selectionColor: ReferencePalette.accentQuiet
    selectedTextColor: ReferencePalette.ink
    selectByMouse: true
    verticalAlignment: TextInput.AlignVCenter

    Text {
        id: placeholder
        x: field.leftPadding
        width: field.width - field.leftPadding - field.rightPadding
        height: field.height
        verticalAlignment: Text.AlignVCenter
        text: field.placeholderText
        font: field.font
        color: field.placeholderTextColor
        textFormat: Text.PlainText
        elide: Text.ElideRight
        visible: !field.length && !field.preeditText
        Accessible.ignored: true
    }

    background: Rectangle {
        radius: 12
        color: ReferencePalette.background
        border.width: 1
        border.color: field.activeFocus ? ReferencePalette.accent : ReferencePalette.border
    }
}
