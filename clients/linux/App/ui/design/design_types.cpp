/*
 * Registers the design module's singletons, C++ items and resource components with QML, and sets
 * the application's default font. The application object has to exist before registerDesignTypes
 * runs: Appearance is made there and installs its palette event filter just once, in its
 * constructor.
 */
#include "clients/linux/App/ui/design/design_types.hpp"

#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/rounded_image.hpp"
#include "clients/linux/App/ui/design/server_name_object.hpp"
#include "clients/linux/App/ui/design/symbol_item.hpp"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QUrl>

namespace nv::ui {

namespace {

// Hands the same object to each engine that asks. CppOwnership keeps an engine from deleting it,
// so it is still alive for the next one.
template <typename T>
void singleton(const char* name, T* object) {
  qmlRegisterSingletonType<T>(designModule, 1, 0, name, [object](QQmlEngine*, QJSEngine*) -> QObject* {
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    return object;
  });
}

}  // namespace

void registerDesignTypes() {
  // The registering happens in the static's initializer, so a second call does nothing.
  static const bool once = [] {
    Appearance& appearance = Appearance::instance();
    singleton("Appearance", &appearance);
    singleton("ReferencePalette", new PaletteObject(appearance));
    singleton("ReferenceTypography", new TypographyObject());
    singleton("TextStyle", new TextStyleObject());
    singleton("ReferenceServerName", new ServerNameObject());
    qmlRegisterUncreatableType<ReferenceButtonStyle>(designModule, 1, 0, "ReferenceButtonStyle",
                                                     QStringLiteral("only its kinds are used"));
    qmlRegisterType<SymbolItem>(designModule, 1, 0, "SystemSymbol");
    qmlRegisterType<RoundedImage>(designModule, 1, 0, "RoundedImage");
    // File and type share one name: "SheetPanel" loads qrc:/neravel/qml/SheetPanel.qml, so a new
    // entry needs a resource of that name.
    for (const char* name : {"ReferenceButton", "ReferenceRowButton", "ReferenceCard", "ReferenceField", "SheetPanel",
                             "SheetLayer", "ReferenceServerText", "ReferenceServerBadge"}) {
      qmlRegisterType(QUrl(QStringLiteral("qrc:/neravel/qml/%1.qml").arg(QLatin1String(name))), designModule, 1, 0, name);
    }
    return true;
  }();
  (void)once;
}

void applyApplicationFont(QGuiApplication& app) {
  QFont font(applicationFontFamily);
  font.setPixelSize(ReferenceTypography::body().pixelSize());
  app.setFont(font);
}

}  // namespace nv::ui
