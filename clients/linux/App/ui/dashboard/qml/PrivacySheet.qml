// The privacy disclosure alone in a sheet.
import QtQuick
import QtQuick.Layouts
import Neravel.Design
import Neravel.Dashboard

SheetPanel {
    id: sheet
    objectName: "sheet-privacy"

    required property var dashboard

    title: "Конфиденциальность VPN"
    symbol: "shield"

    PrivacyDisclosure { dashboard: sheet.dashboard }
}
