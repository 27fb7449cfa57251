// The dashboard's part in the sheets that keep state of their own: it makes their objects for the
// sheet being presented, owned by the sheet's item, and registers their types.
#include <QQmlEngine>
#include <QUrl>
#include <QVariantMap>

#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/App/ui/dashboard/import_sheet.hpp"
#include "clients/linux/App/ui/dashboard/journal_sheet.hpp"
#include "clients/linux/App/ui/dashboard/profile_details.hpp"

namespace nv::ui {

namespace {

// Owned by the sheet's item, never by the script engine.
QObject* owned(QObject* made) {
  // The QML engine may claim an object returned from a method call and garbage-collect it. The
  // explicit mark leaves deletion to the QObject parent given at construction.
  QQmlEngine::setObjectOwnership(made, QQmlEngine::CppOwnership);
  return made;
}

}  // namespace

QObject* DashboardView::makeImportSheet(QObject* owner) {
  // get_if yields null when another sheet is held, so this works only while a review is the
  // current sheet. The pointer refers into sheet_ and must not outlive a change to it.
  const auto* review = sheet_ ? std::get_if<DashboardSheet::Review>(&sheet_->value) : nullptr;
  // Without an owner nothing would delete the new object, so none is made.
  if (!review || !owner) return nullptr;
  return owned(new ImportSheet(vpn_, review->draft, owner));
}

QObject* DashboardView::makeJournalSheet(QObject* owner) {
  // Needs only the controller's journal, so unlike the import sheet it does not depend on which
  // sheet is current.
  return owner ? owned(new JournalSheet(JournalAccess::of(*vpn_), owner)) : nullptr;
}

QObject* DashboardView::makeJournalReport(QObject* owner) {
  return owner ? owned(new JournalReport(JournalAccess::of(*vpn_), owner)) : nullptr;
}

QVariantList DashboardView::profileDetails() const {
  QVariantList list;
  const auto* shown = sheet_ ? std::get_if<DashboardSheet::Profile>(&sheet_->value) : nullptr;
  // With no sheet, or one of another kind, QML gets an empty list.
  if (!shown) return list;
  for (const auto& row : profileDetailRows(ProfileFacts::of(shown->profile))) {
    // Each row becomes a map, which QML reads by the keys "label" and "value"; the QML side relies
    // on these spellings.
    QVariantMap m;
    m.insert(QStringLiteral("label"), QString::fromStdString(row.label));
    m.insert(QStringLiteral("value"), QString::fromStdString(row.value));
    list.push_back(m);
  }
  return list;
}

void registerSheetTypes() {
  // A function-local static is initialized once, so later calls skip the whole block.
  static const bool once = [] {
    // QML can name these types, but trying to create one fails with the given message. The "Model"
    // suffix keeps the C++ class ImportSheet apart from the QML component registered below as
    // "ImportSheet" in the same module.
    qmlRegisterUncreatableType<ImportSheet>(dashboardModule, 1, 0, "ImportSheetModel", QStringLiteral("made by the dashboard"));
    qmlRegisterUncreatableType<JournalSheet>(dashboardModule, 1, 0, "JournalSheetModel", QStringLiteral("made by the dashboard"));
    qmlRegisterUncreatableType<JournalReport>(dashboardModule, 1, 0, "JournalReportModel", QStringLiteral("made by the dashboard"));
    for (const char* name : {"ImportSheet", "JournalSheet", "JournalShareButton", "ProfileDetailsSheet", "HelpRow",
                             "SelectableText", "ProgressSpinner"}) {
      qmlRegisterType(QUrl(QStringLiteral("qrc:/neravel/dashboard/qml/%1.qml").arg(QLatin1String(name))), dashboardModule,
                      1, 0, name);
    }
    return true;
  }();
  (void)once;
}

}  // namespace nv::ui
