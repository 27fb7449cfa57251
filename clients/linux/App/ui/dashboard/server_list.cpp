/*
 * Presents the controller's servers to QML and carries out the choice made there. A
 * DashboardView::changed signal is passed on as changed, and QML then reads rows and enabled
 * afresh from the controller. A choice runs the other way: it checks enabled, takes its own
 * reference to the controller, closes the sheet and then makes the call. Errors of a selection go
 * to the dashboard's report.
 */
#include "clients/linux/App/ui/dashboard/server_list.hpp"

#include <QVariantMap>

#include "clients/linux/App/ui/dashboard/controller_calls.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"

namespace nv::ui {

namespace tasks = app::tasks;

namespace {

// The arguments are taken by value so they live in the coroutine across the wait. The QPointer
// turns null if the dashboard is destroyed meanwhile, and the error is then dropped.
tasks::Async<void> select(QPointer<DashboardView> view, std::shared_ptr<app::VPNController> vpn, app::UUID id) {
  std::exception_ptr failed;
  try {
    auto op = calls::selectServer(std::move(vpn), id);
    co_await op;
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed && view) view->report(failed);
}

// Refresh failures end up in the controller's account message.
tasks::Async<void> refreshCatalogue(std::shared_ptr<app::VPNController> vpn) {
  auto refresh = calls::refresh(std::move(vpn));
  co_await refresh;
}

}  // namespace

ServerListState::ServerListState(QObject* parent) : QObject(parent) {}

QObject* ServerListState::dashboardObject() const { return dashboard_.data(); }

void ServerListState::setDashboard(QObject* dashboard) {
  // An object that is not a DashboardView casts to null, which leaves the list empty and disabled.
  auto* view = qobject_cast<DashboardView*>(dashboard);
  if (view == dashboard_) return;
  // Without this the former dashboard would keep triggering changed.
  QObject::disconnect(watch_);
  dashboard_ = view;
  // Published changes of the controller and the dashboard's own reading flag.
  if (view) watch_ = QObject::connect(view, &DashboardView::changed, this, &ServerListState::changed);
  emit changed();
}

std::vector<ServerListState::Row> ServerListState::rows() const {
  std::vector<Row> out;
  if (!dashboard_) return out;
  const auto& c = dashboard_->vpn();
  out.push_back({true, {}, "Автоматически", c.automatic()});
  // Only a fixed choice marks a catalogue row; the server an automatic race resolved to does not.
  std::optional<app::UUID> fixed;
  if (c.session() && c.session()->selectionMode() == app::AccountSession::SelectionMode::fixed) {
    if (auto chosen = c.selectedServer()) fixed = chosen->id;
  }
  // An empty fixed equals no id, so in automatic mode no catalogue row is marked.
  for (const auto& s : c.servers()) out.push_back({false, s.id.lower(), s.name, fixed == s.id});
  return out;
}

QVariantList ServerListState::rowsValue() const {
  QVariantList list;
  for (const auto& r : rows()) {
    QVariantMap m;
    m.insert(QStringLiteral("automatic"), r.automatic);
    m.insert(QStringLiteral("id"), QString::fromStdString(r.id));
    m.insert(QStringLiteral("name"), QString::fromStdString(r.name));
    m.insert(QStringLiteral("selected"), r.selected);
    list.push_back(m);
  }
  return list;
}

bool ServerListState::showsImported() const { return dashboard_ && dashboard_->vpn().hasManual(); }

bool ServerListState::enabled() const {
  if (!dashboard_) return false;
  const auto& c = dashboard_->vpn();
  if (c.busy() || dashboard_->reading() || isActive(c.phase())) return false;
  // An account not known yet leaves the list usable.
  return !(c.account() && c.account()->balance <= 0);
}

void ServerListState::chooseAutomatic() {
  // enabled() is false without a dashboard, so past this line the pointer can be dereferenced.
  if (!enabled()) return;
  QPointer<DashboardView> view = dashboard_;
  auto vpn = view->vpn().shared_from_this();
  // From here on only the locals are used, so the call can finish even if closing the sheet
  // destroys this object.
  view->setSheet(std::nullopt);
  try {
    calls::selectAutomatic(*vpn);
  } catch (...) {
    if (view) view->report(std::current_exception());
  }
}

void ServerListState::chooseServer(const QString& id) {
  if (!enabled()) return;
  QPointer<DashboardView> view = dashboard_;
  auto vpn = view->vpn().shared_from_this();
  // The id is a reference, so it is parsed before the sheet closes. One that does not parse still
  // closes the sheet but selects nothing.
  auto server = app::UUID::parse(id.toStdString());
  view->setSheet(std::nullopt);
  if (!server) return;
  tasks::spawn(select(view, std::move(vpn), *server));
}

void ServerListState::chooseImported() {
  if (!enabled()) return;
  QPointer<DashboardView> view = dashboard_;
  auto vpn = view->vpn().shared_from_this();
  view->setSheet(std::nullopt);
  try {
    calls::selectManual(*vpn);
  } catch (...) {
    if (view) view->report(std::current_exception());
  }
}

void ServerListState::refreshList() {
  if (!enabled()) return;
  auto vpn = dashboard_->vpn().shared_from_this();
  dashboard_->setSheet(std::nullopt);
  tasks::spawn(refreshCatalogue(std::move(vpn)));
}

}  // namespace nv::ui
