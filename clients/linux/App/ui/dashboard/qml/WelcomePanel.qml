// The panel of a signed-out user (its content comes with the sign-in).
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    objectName: "welcomePanel"
    required property var dashboard
    spacing: 9
}
