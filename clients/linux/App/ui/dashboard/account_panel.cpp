/*
 * Answers the property reads from the controller behind the dashboard, so one changed signal,
 * passed on from the dashboard, is enough for QML to read them all again. The dashboard is held
 * weakly: while there is none, or once it is destroyed, reads fall back to their values for no
 * account and the actions do nothing. Sheets and errors go through the dashboard, the account's
 * own work through the controller.
 */
#include "clients/linux/App/ui/dashboard/account_panel.hpp"

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/ui/dashboard/controller_calls.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/App/ui/dashboard/top_up_sheet.hpp"

namespace nv::ui {

namespace tasks = app::tasks;

namespace {

// Takes the pointer by value: the coroutine frame then owns it, where a reference could dangle
// once the caller returns.
tasks::Async<void> refreshAccount(std::shared_ptr<app::VPNController> vpn) {
  auto refresh = calls::refresh(std::move(vpn));
  co_await refresh;
}

}  // namespace

std::string accountSubtitle(const std::string& label) {
  return label.starts_with("Telegram ") ? "Аккаунт Telegram" : "Аккаунт";
}

AccountPanelState::AccountPanelState(QObject* parent) : QObject(parent) {}

QObject* AccountPanelState::dashboardObject() const { return dashboard_.data(); }

void AccountPanelState::setDashboard(QObject* dashboard) {
  // An object of another type casts to null and so clears the dashboard.
  auto* view = qobject_cast<DashboardView*>(dashboard);
  if (view == dashboard_) return;
  // Without this the panel would go on signalling for a dashboard it no longer reads.
  QObject::disconnect(watch_);
  dashboard_ = view;
  // The dashboard passes on every published change of the controller.
  if (view) watch_ = QObject::connect(view, &DashboardView::changed, this, &AccountPanelState::changed);
  emit changed();
}

// Tests the dashboard before the session, so label() and subtitle() may dereference both once this
// holds.
bool AccountPanelState::signedIn() const { return dashboard_ && dashboard_->vpn().session().has_value(); }

QString AccountPanelState::label() const {
  return signedIn() ? QString::fromStdString(dashboard_->vpn().session()->label) : QString();
}

QString AccountPanelState::subtitle() const {
  return signedIn() ? QString::fromStdString(accountSubtitle(dashboard_->vpn().session()->label)) : QString();
}

bool AccountPanelState::balanceKnown() const { return dashboard_ && dashboard_->vpn().account().has_value(); }

QString AccountPanelState::balanceText() const {
  if (!balanceKnown()) return QStringLiteral("Баланс пока неизвестен");
  return QString::fromStdString(roubles(dashboard_->vpn().account()->balance));
}

std::optional<std::string> AccountPanelState::message() const {
  if (!dashboard_) return std::nullopt;
  return app::AccountIssue::visibleMessage(dashboard_->vpn().accountMessage());
}

QVariant AccountPanelState::messageValue() const {
  auto m = message();
  return m ? QVariant(QString::fromStdString(*m)) : QVariant();
}

void AccountPanelState::topUp() {
  if (dashboard_) dashboard_->setSheet(DashboardSheet{DashboardSheet::TopUp{}});
}

void AccountPanelState::refresh() {
  // The shared pointer keeps the controller alive for the refresh, even if the panel goes first.
  if (dashboard_) tasks::spawn(refreshAccount(dashboard_->vpn().shared_from_this()));
}

void AccountPanelState::signOut() {
  if (!dashboard_) return;
  // Closing the sheet ends this panel; keep what the sign-out needs.
  QPointer<DashboardView> view = dashboard_;
  auto vpn = view->vpn().shared_from_this();
  view->setSheet(std::nullopt);
  try {
    vpn->signOut(true);
  } catch (...) {
    if (view) view->report(std::current_exception());
  }
}

}  // namespace nv::ui
