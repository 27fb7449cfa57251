// Text the user can select and copy but not edit, in the body font unless told otherwise; an
// error's text is red.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

TextEdit {
    property bool error: false
    readOnly: true
    selectByMouse: true
    persistentSelection: false
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    font: TextStyle.body
    color: error ? (ReferencePalette.dark ? "#FF6961" : "#C4161C") : ReferencePalette.ink
    selectionColor: ReferencePalette.accentQuiet
    selectedTextColor: ReferencePalette.ink
    Layout.fillWidth: true
    activeFocusOnPress: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
