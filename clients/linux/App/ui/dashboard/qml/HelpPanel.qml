// The help panel (its rows come with the help sheets).
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    objectName: "helpPanel"
    required property var dashboard
    spacing: 0
}
