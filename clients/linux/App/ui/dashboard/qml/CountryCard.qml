// The server card: what the next or current connection uses; a click opens the server list.
import QtQuick
import QtQuick.Layouts
import Neravel.Design

ReferenceCard {
    id: card
    objectName: "countryCard"

    required property var model

    stroke: null

    contentItem: Item {
        implicitWidth: row.implicitWidth + 24
        implicitHeight: button.implicitHeight

        ReferenceRowButton {
            id: button
            objectName: "countryCardButton"
            x: 12
            width: parent.width - 24
            enabled: card.model.cardEnabled
            implicitHeight: Math.max(56, row.implicitHeight + 8)
            Accessible.name: card.model.cardAccessibleName
            Accessible.description: card.model.cardAccessibleValue
            onClicked: card.model.openServers()

            contentItem: Item {
                RowLayout {
                    id: row
                    anchors.fill: parent
                    anchors.topMargin: 4
                    anchors.bottomMargin: 4
                    spacing: 11

                    ReferenceServerBadge {
                        objectName: "cardBadge"
                        flag: card.model.cardFlag
                        fallback: card.model.cardFallback
                        size: 36
                        Layout.alignment: Qt.AlignVCenter
                    }

                    ReferenceServerText {
                        objectName: "cardText"
                        title: card.model.cardTitle
                        metrics: card.model.cardMetrics
                        description: card.model.cardDescription
                        locked: card.model.cardLocked
                        Layout.alignment: Qt.AlignVCenter
                    }

                    Item {
                        implicitWidth: 36
                        implicitHeight: chevron.height
                        Layout.preferredWidth: 36
                        Layout.alignment: Qt.AlignVCenter
                        Accessible.ignored: true
                        SystemSymbol {
                            id: chevron
                            objectName: "cardChevron"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            name: "chevron.right"
                            size: TextStyle.footnote.pixelSize
                            color: ReferencePalette.muted
                            opacity: card.model.cardChevronOpacity
                        }
                    }
                }
            }
        }
    }
}
