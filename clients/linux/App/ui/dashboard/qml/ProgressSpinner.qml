// An indeterminate progress indicator: eight bars around a centre, turning while it runs.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

Item {
    id: spinner
    property bool running: true
    implicitWidth: 28
    implicitHeight: 28
    Layout.preferredWidth: implicitWidth
    Layout.preferredHeight: implicitHeight
    Accessible.role: Accessible.ProgressBar

    Item {
        id: wheel
        anchors.fill: parent
        Repeater {
            model: 8
            Rectangle {
                required property int index
                x: (wheel.width - width) / 2
                y: 0
                width: 3
                height: wheel.height * 0.3
                radius: 1.5
                color: ReferencePalette.muted
                opacity: 0.25 + 0.75 * index / 7
                transform: Rotation {
                    origin.x: 1.5
                    origin.y: wheel.height / 2
                    angle: index * 45
                }
            }
        }
        RotationAnimator on rotation {
            running: spinner.running && spinner.visible
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
}
