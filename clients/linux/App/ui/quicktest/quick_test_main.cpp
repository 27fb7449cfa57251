// The Qt Quick Test runner of the interface: the design system and the label registered before the first
// engine loads, DejaVu Sans as the font, the light appearance to start from.
#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"
#include "clients/linux/App/ui/label/connection_label_item.hpp"

#include <QGuiApplication>
#include <QObject>
#include <QQmlEngine>
#include <QtQuickTest>

namespace {

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    nv::ui::registerLabelTestTypes();
    nv::ui::applyApplicationFont(*qGuiApp);
    nv::ui::Appearance::instance().setScheme(QStringLiteral("light"));
  }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(neravel_ui, Setup)

#include "quick_test_main.moc"
