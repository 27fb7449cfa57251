// The one share control of the journal file: it journals the request, writes the report of the
// last 30 days and offers it in a save dialog; the place the user picks gets a copy. Drawn as the
// text "Поделиться журналом" in the surroundings' button look, or by the label it is given.
import QtQuick
import QtQuick.Dialogs
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

Item {
    id: share

    required property var dashboard
    // Draws the whole control when set; else the text label.
    property Component label: null
    // What a screen reader reads for a given label.
    property string accessibleName: "Поделиться журналом"
    readonly property QtObject report: dashboard.makeJournalReport(share)
    readonly property alias dialog: saveDialog
    readonly property Item button: loader.item
    readonly property string hint: "Открывает системное меню отправки файла JSONL за последние 30 суток."

    implicitWidth: loader.implicitWidth
    implicitHeight: loader.implicitHeight
    Layout.fillWidth: true

    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: share.label ? rowButton : textButton
    }

    Component {
        id: textButton
        ReferenceButton {
            objectName: "shareButton"
            text: "Поделиться журналом"
            Accessible.description: share.hint
            onClicked: share.report.share()
        }
    }

    Component {
        id: rowButton
        ReferenceRowButton {
            objectName: "shareButton"
            contentItem: Loader { sourceComponent: share.label }
            Accessible.name: share.accessibleName
            Accessible.description: share.hint
            onClicked: share.report.share()
        }
    }

    FileDialog {
        id: saveDialog
        objectName: "journalSaveDialog"
        title: "Журнал Neravel VPN"
        fileMode: FileDialog.SaveFile
        defaultSuffix: "jsonl"
        onAccepted: share.report.deliver(selectedFile)
        onRejected: share.report.decline()
    }

    Connections {
        target: share.report
        function onOffered(fileName, folder) {
            saveDialog.currentFolder = folder
            saveDialog.currentFile = folder + "/" + fileName
            saveDialog.open()
            // A dialog drawn by Qt itself takes the proposed name only once it shows.
            saveDialog.currentFile = folder + "/" + fileName
        }
    }
}
