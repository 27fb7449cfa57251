/*
 * Connects the panel rules and the dashboard to QML through two models. The connection panel's
 * model keeps a snapshot and a server card, rebuilds both after the dashboard signals a change,
 * and then tells QML to read them again. The welcome panel's model keeps no such copy: it asks the
 * controller when read and passes the dashboard's signal straight on. User actions go to the
 * dashboard, or through it to the controller, and do nothing when none is set.
 */
#include "clients/linux/App/ui/dashboard/connection_panel_model.hpp"

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/ui/design/server_name_object.hpp"
#include "clients/linux/App/ui/label/vpn_phase.hpp"

namespace nv::ui {

namespace {

// An absent text becomes an invalid QVariant, which QML sees as undefined; cardFlag returns null
// instead.
QVariant optionalText(const std::optional<std::string>& s) {
  return s ? QVariant(QString::fromStdString(*s)) : QVariant();
}

}  // namespace

PanelSnapshot panelSnapshot(const DashboardView& view) {
  const auto& c = view.vpn();
  PanelSnapshot s;
  s.status = view.snapshot();
  s.manual = c.session() && c.session()->manual;
  if (auto server = c.selectedServer()) s.selectedServerName = server->name;
  s.automaticFailure = c.automaticFailure();
  s.ping = c.ping();
  s.transport = c.transport();
  s.accountMessage = c.accountMessage();
  s.preparingConnection = view.preparingConnection();
  return s;
}

// ---- Connection panel -------------------------------------------------------------------

ConnectionPanelModel::ConnectionPanelModel(QObject* parent) : QObject(parent) {}

void ConnectionPanelModel::setDashboard(QObject* dashboard) {
  auto* view = qobject_cast<DashboardView*>(dashboard);
  if (view == view_) return;
  // Drops the old dashboard's connections first, or its changes would go on triggering recomputes
  // here.
  if (view_) disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  if (view_) QObject::connect(view_, &DashboardView::changed, this, &ConnectionPanelModel::scheduleRecompute);
  // Runs at once, not queued, so that nothing from the previous dashboard stays on show.
  recompute();
}

// The controller publishes one field at a time, and some of what the panel reads is not
// published (whether an attempt task exists): the panel is recomputed once per turn of the
// event loop, after the operation that changed the fields has set them all.
void ConnectionPanelModel::scheduleRecompute() {
  // Three changes in one turn queue a single recompute. Passing this object as the context makes
  // Qt drop the queued call if the model is destroyed first.
  if (pending_) return;
  pending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before recomputing, so a change raised by the changed signal's handlers queues
        // another pass and is not lost.
        pending_ = false;
        recompute();
      },
      Qt::QueuedConnection);
}

void ConnectionPanelModel::recompute() {
  static const ResourceFlagImages images;
  // Both members must be set before the signal, since its handlers read them. The card is built
  // from the same snapshot, so the two agree.
  snap_ = view_ ? panelSnapshot(*view_) : PanelSnapshot{};
  card_ = view_ ? countryCard(snap_, images) : std::nullopt;
  emit changed();
}

QString ConnectionPanelModel::labelPhase() const {
  // The qualifier picks the free function; inside the class the bare name means this method.
  const auto name = phaseName(ui::labelPhase(snap_));
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QVariant ConnectionPanelModel::hint() const { return optionalText(panelHint(snap_)); }

QVariant ConnectionPanelModel::accountMessage() const { return optionalText(panelAccountMessage(snap_)); }

QVariant ConnectionPanelModel::cardFlag() const {
  return card_ && card_->flag ? QVariant(QString::fromStdString(*card_->flag)) : QVariant::fromValue(nullptr);
}

void ConnectionPanelModel::primary() {
  if (view_) view_->primary();
}

void ConnectionPanelModel::cancelApproval() {
  if (view_) view_->vpn().cancelExtensionApproval();
}

void ConnectionPanelModel::requestImport() {
  // Checked here as well, so a call made while import is hidden or disabled is dropped.
  if (view_ && importShown() && importEnabled()) view_->requestImport();
}

void ConnectionPanelModel::openJournal() {
  if (!view_) return;
  view_->vpn().record("ui_diagnostics", {{"phase", "opened"}});
  view_->presentSheet(QStringLiteral("journal"));
}

void ConnectionPanelModel::openServers() {
  if (view_ && cardEnabled()) view_->presentSheet(QStringLiteral("servers"));
}

// ---- Welcome panel ----------------------------------------------------------------------

void WelcomePanelModel::setDashboard(QObject* dashboard) {
  auto* view = qobject_cast<DashboardView*>(dashboard);
  if (view == view_) return;
  if (view_) disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  // Signal to signal, with no queueing: each dashboard change reaches QML directly.
  if (view_) QObject::connect(view_, &DashboardView::changed, this, &WelcomePanelModel::changed);
  emit changed();
}

QVariant WelcomePanelModel::accountMessage() const {
  if (!view_) return {};
  return optionalText(app::AccountIssue::visibleMessage(view_->vpn().accountMessage()));
}

void WelcomePanelModel::signIn(bool telegram) {
  if (!view_) return;
  // Choosing either way to sign in marks the disclosure as read, before the sheet is presented.
  view_->setHasReadPrivacyDisclosure(true);
  view_->presentSheet(telegram ? QStringLiteral("telegram") : QStringLiteral("email"));
}

void WelcomePanelModel::openPrivacy() {
  if (view_) view_->presentSheet(QStringLiteral("privacy"));
}

}  // namespace nv::ui
