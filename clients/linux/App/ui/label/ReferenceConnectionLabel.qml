// The main connection button's content: one accessibility element named by the label.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

ConnectionLabelArtwork {
    Layout.fillWidth: true
    Accessible.role: Accessible.StaticText
    Accessible.name: accessibilityLabel
}
