// The one full-width button in four kinds. Nothing animates: pressed, disabled and appearance
// changes show at once.
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Neravel.Design

T.AbstractButton {
    id: control

    // -1 takes the kind that the enclosing container asks for (a sheet panel asks for
    // secondary), else secondary.
    property int kind: -1
    readonly property int effectiveKind: kind >= 0 ? kind : inheritedKind(control.parent)
    readonly property color textColor: effectiveKind === ReferenceButtonStyle.Primary ? ReferencePalette.onAccent
                                     : effectiveKind === ReferenceButtonStyle.Text ? ReferencePalette.accent
                                     : ReferencePalette.ink

    function inheritedKind(item) {
        for (let p = item; p; p = p.parent) {
            if (p.buttonKind !== undefined)
                return p.buttonKind
        }
        return ReferenceButtonStyle.Secondary
    }

    readonly property bool padded: effectiveKind !== ReferenceButtonStyle.Connection
    leftPadding: padded ? 13 : 0
    rightPadding: padded ? 13 : 0
    topPadding: padded ? 9 : 0
    bottomPadding: padded ? 9 : 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(effectiveKind === ReferenceButtonStyle.Text ? 48 : 52,
                             implicitContentHeight + topPadding + bottomPadding)
    Layout.fillWidth: true
    font: ReferenceTypography.weighted(ReferenceTypography.body, Font.DemiBold)
    focusPolicy: Qt.StrongFocus
    opacity: !enabled ? 0.65 : down ? 0.79 : 1

    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.textColor
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        radius: 15
        color: control.effectiveKind === ReferenceButtonStyle.Primary ? ReferencePalette.accent
             : control.effectiveKind === ReferenceButtonStyle.Secondary ? ReferencePalette.surface
             : "transparent"
        border.width: control.effectiveKind === ReferenceButtonStyle.Secondary ? 1 : 0
        border.color: ReferencePalette.border
    }
}
