import QtQuick
import QtTest
import Neravel.Design

Item {
    id: root
    width: 600
    height: 400

    Component {
        id: badgeComponent
        ReferenceServerBadge {}
    }
    Component {
        id: textComponent
        ReferenceServerText { width: 300; title: "Германия" }
    }
    Component {
        id: twoLines
        Text { text: "0\n0"; font: ReferenceTypography.weighted(ReferenceTypography.body, Font.DemiBold) }
    }

    TestCase {
        name: "ServerPieces"
        when: windowShown

        function init() { Appearance.scheme = "light" }
        function cleanupTestCase() { Appearance.scheme = "light" }

        function test_parseFromQml() {
            const parsed = ReferenceServerName.parse("\u{1F1E9}\u{1F1EA} Germany")
            compare(parsed.title, "Germany")
            compare(parsed.flag, "neravel-flag-de")
            const plain = ReferenceServerName.parse("  Amsterdam")
            compare(plain.title, "  Amsterdam")
            compare(plain.flag, null)
        }

        function test_badgeSizes() {
            const badge = createTemporaryObject(badgeComponent, root, { size: 18 })
            compare(badge.width, 18)
            compare(findChild(badge, "fallbackSymbol").size, 9)
            compare(findChild(badge, "fallbackTile").radius, 5.5)
            compare(findChild(badge, "flagImage").radius, 5.5)
            const standard = createTemporaryObject(badgeComponent, root)
            compare(standard.width, 36)
            compare(standard.radius, 11)
            compare(findChild(standard, "fallbackSymbol").name, "server.rack")
            compare(findChild(standard, "fallbackSymbol").size, 18)
        }

        function test_badgeShowsTheFlagOrTheFallback_data() {
            return [
                { tag: "flag", flag: "neravel-flag-de", fallback: "server.rack", flagShown: true },
                { tag: "no flag", flag: null, fallback: "globe", flagShown: false },
                { tag: "missing image", flag: "neravel-flag-zz", fallback: "server.rack", flagShown: false },
                { tag: "not a flag name", flag: "../symbols/power", fallback: "server.rack", flagShown: false },
            ]
        }
        function test_badgeShowsTheFlagOrTheFallback(data) {
            const badge = createTemporaryObject(badgeComponent, root, { flag: data.flag, fallback: data.fallback })
            compare(badge.showsFlag, data.flagShown)
            compare(findChild(badge, "fallbackTile").visible, !data.flagShown)
            waitForRendering(badge)
            const image = grabImage(badge)
            const centre = image.pixel(18, 18)
            if (data.flagShown) {
                // The middle stripe of the German flag, filled edge to edge.
                verify(centre.r > 0.8 && centre.g < 0.3, "red " + centre)
                const top = image.pixel(18, 5)
                verify(Math.abs(top.r - top.g) < 0.15 && top.r < centre.r - 0.2, "dark top stripe " + top)
            } else {
                compare(findChild(badge, "fallbackSymbol").name, data.fallback)
                verify(Qt.colorEqual(image.pixel(18, 2), "#d7f0eb"), "quiet tile " + image.pixel(18, 2))
            }
            // The rounded corner is cut away.
            verify(Qt.colorEqual(image.pixel(0, 0), "#ffffff"))
        }

        function test_textHoldsTwoTitleLines() {
            const lines = createTemporaryObject(twoLines, root)
            const t = createTemporaryObject(textComponent, root)
            compare(t.height, lines.implicitHeight)
            t.metrics = " · 24 мс"
            compare(t.height, lines.implicitHeight)
            t.metrics = "\n24 мс · HTTP/3"
            compare(t.height, lines.implicitHeight)
            compare(findChild(findChild(t, "shownBlock"), "titleLine").text, "Германия\n24 мс · HTTP/3")
            t.description = "Автоматический выбор"
            // Positioners lay out at the next polish.
            tryVerify(() => t.height > lines.implicitHeight)
            const withDescription = t.height
            t.locked = true
            compare(t.height, withDescription)
        }

        function test_lockAddsTheSuffixOnlyToADescription() {
            const t = createTemporaryObject(textComponent, root, { locked: true })
            const shown = findChild(t, "shownBlock")
            verify(!findChild(shown, "descriptionLine").visible)
            t.description = "Нидерланды"
            verify(findChild(shown, "descriptionLine").visible)
            compare(findChild(shown, "descriptionLine").text, "Нидерланды · смена после отключения")
            t.locked = false
            compare(findChild(shown, "descriptionLine").text, "Нидерланды")
        }
    }
}
