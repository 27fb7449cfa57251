/*
 * Keeps the state of the main window for QML and turns the user's clicks into controller calls.
 * Setters store a value and emit changed, and QML then reads the derived getters, which compute
 * afresh from the controller and a few local flags. Actions that may wait run as coroutines
 * started from the main thread: they hold the controller strongly and the dashboard weakly, lock
 * it again after each wait, and pass failures to report, which filters them into the single error
 * alert. Activation is the one task that is kept, so that a change of window focus or of the
 * privacy flag can cancel and replace it.
 */
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"

#include <QVariantMap>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/ui/dashboard/controller_calls.hpp"
#include "clients/linux/App/ui/dashboard/imported_file.hpp"
#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/Platform/settings/settings.hpp"

namespace nv::ui {

using app::VPNController;
using app::VPNPhase;
namespace tasks = app::tasks;
using namespace std::chrono_literals;

// What the dashboard's tasks share with it: they hold it weakly and stop once the dashboard is
// gone.
struct DashboardView::Tasks {
  // Reached only through a successful lock of the weak pointer; the destructor clears it before
  // the last strong reference goes.
  DashboardView* view;
  // The only task whose handle is kept, because it is the only one that gets cancelled; the others
  // run to their end.
  tasks::Task<void> activation;
  // Link openers wait for their handler to answer; never on the main thread.
  tasks::BlockingPool links{1};
};

namespace {

using Weak = std::weak_ptr<DashboardView::Tasks>;

constexpr const char* kDefaultSupportLink = "https://t.me/neravel_support";

QVariant optionalText(const std::optional<std::string>& s) {
  // An invalid QVariant reaches QML as undefined, so "no text" stays distinct from a text that is
  // empty.
  return s ? QVariant(QString::fromStdString(*s)) : QVariant();
}

// The user's text of an error; none for what is never shown.
std::optional<std::string> shownText(const std::exception_ptr& error) {
  // Handlers are tried in order, so the specific ones must stay above std::exception or their
  // special treatment would be skipped.
  try {
    std::rethrow_exception(error);
  } catch (const app::Cancelled&) {
    // No text makes report return early, which leaves an alert that is already on screen
    // untouched.
    return std::nullopt;
  } catch (const app::AccountIssue& e) {
    if (e.kind() == app::AccountIssue::Case::catalogNotFound) return std::nullopt;
    return e.errorDescription();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    // A text, though an empty one, so report goes on to replace the current alert instead of
    // returning early as it does for a cancellation.
    return std::string();
  }
}

// The controller hears the new scene state first, even for false; only an active scene goes on to
// wait and refresh. The wait polls every 200 ms on the given clock, so a controller that becomes
// free 50 ms into a nap is noticed at 200 ms.
tasks::Async<void> activate(Weak weak, std::shared_ptr<VPNController> vpn, std::shared_ptr<tasks::Clock> clock,
                            bool active) {
  calls::setSceneActive(*vpn, active);
  if (!active) co_return;
  while (vpn->busy()) {
    try {
      auto nap = tasks::sleepFor(clock, 200ms);
      co_await nap;
    } catch (const app::Cancelled&) {
      // restartActivation or the destructor cancelled the wait: end quietly, with no refresh and
      // no alert.
      co_return;
    }
  }
  // The dashboard may have gone during the wait. The lock lives only for this statement, so the
  // refresh below does not keep the shared state alive.
  if (auto alive = weak.lock()) emit alive->view->refreshStarted();
  else co_return;
  auto refresh = calls::refresh(vpn);
  co_await refresh;
}

// Decides again from the phase when it runs: the press may have come just before a change.
tasks::Async<void> toggle(Weak weak, std::shared_ptr<VPNController> vpn) {
  // The disconnect branch leaves preparingConnection alone; that flag covers only the connect
  // below.
  if (isActive(vpn->phase())) {
    std::exception_ptr failed;
    try {
      auto op = calls::disconnect(vpn);
      co_await op;
    } catch (...) {
      failed = std::current_exception();
    }
    // Locked only after the wait, so closing the window during a slow disconnect is possible and
    // its error is then dropped.
    if (auto t = weak.lock(); t && failed) t->view->report(failed);
    co_return;
  }
  if (auto t = weak.lock()) t->view->setPreparingConnection(true);
  std::exception_ptr failed;
  try {
    auto op = calls::connect(vpn);
    co_await op;
  } catch (...) {
    failed = std::current_exception();
  }
  if (auto t = weak.lock()) {
    // Cleared on success and on failure alike, and before the alert appears; otherwise the
    // dashboard would stay in its preparing state after a refused connect.
    t->view->setPreparingConnection(false);
    if (failed) t->view->report(failed);
  }
}

// importFile has already set reading, so every path on which the dashboard still exists has to
// clear it.
tasks::Async<void> readPicked(Weak weak, std::shared_ptr<VPNController> vpn, std::filesystem::path file) {
  std::vector<uint8_t> data;
  std::exception_ptr failed;
  try {
    auto reading = ImportedFile::read(file);
    data = co_await reading;
  } catch (...) {
    failed = std::current_exception();
  }
  auto t = weak.lock();
  if (!t) co_return;
  if (failed) {
    // The outcome is put in place before reading goes false, so whoever reacts to the end of
    // reading already finds the error or the sheet.
    t->view->report(failed);
    t->view->setReading(false);
    co_return;
  }
  try {
    // beginImport may refuse by throwing, for instance while the controller is busy; setSheet is
    // then not reached and the current sheet stays.
    t->view->setSheet(DashboardSheet{DashboardSheet::Review{calls::beginImport(*vpn, data)}});
  } catch (...) {
    t->view->report(std::current_exception());
  }
  t->view->setReading(false);
}

// An operation of the menu or of an alert whose error goes to the error alert.
tasks::Async<void> reported(Weak weak, tasks::Async<void> operation) {
  std::exception_ptr failed;
  try {
    co_await operation;
  } catch (...) {
    failed = std::current_exception();
  }
  if (auto t = weak.lock(); t && failed) t->view->report(failed);
}

}  // namespace

std::string supportLink() {
  // A configured link has to pass openableURL and also contain "://"; a value such as
  // "mailto:help" therefore falls back to the default.
  auto link = settings::get("NeravelSupportURL").value_or(kDefaultSupportLink);
  return platform::openableURL(link) && link.find("://") != std::string::npos ? link : kDefaultSupportLink;
}

DashboardView::DashboardView(std::shared_ptr<VPNController> vpn, Options options, QObject* parent)
    : QObject(parent), vpn_(std::move(vpn)), options_(std::move(options)), tasks_(std::make_shared<Tasks>()) {
  tasks_->view = this;
  // Missing options get the real opener and the system clock; tests pass their own to record links
  // and to step time.
  if (!options_.opener) options_.opener = std::make_shared<platform::XdgURLOpener>();
  if (!options_.clock) options_.clock = tasks::Clock::system();
  // Only the exact text "true" counts as read; an absent setting or any other value means the
  // notice is still to be shown.
  privacyRead_ = settings::get(kPrivacyFlag).value_or("") == "true";
  // Taken from the controller now, so that the first sessionChanged counts as a sign-in or
  // sign-out only if presence really differs.
  sessionNone_ = !vpn_->session();

  // Every published change may change what the dashboard derives from it.
  for (const auto& p : VPNController::publishedProperties())
    QObject::connect(vpn_.get(), p.changed, this, &DashboardView::changed);
  QObject::connect(vpn_.get(), &VPNController::sessionChanged, this,
                   [this] { sessionPresenceChanged(!vpn_->session()); });
}

DashboardView::~DashboardView() {
  // Without this an activation waiting for the controller would go on polling after the window is
  // gone. Other tasks finish by themselves and find their weak pointer expired.
  tasks_->activation.cancel();
  tasks_->view = nullptr;
}

// ---- State ------------------------------------------------------------------------------

void DashboardView::setHasReadPrivacyDisclosure(bool read) {
  // Stored even when the flag is unchanged in memory, so the setting exists after any call.
  settings::set(kPrivacyFlag, read ? "true" : "false");
  if (privacyRead_ == read) return;
  privacyRead_ = read;
  emit changed();
  // Comes after the field is updated, because the activation key is computed from it.
  restartActivation();
}

void DashboardView::setSceneActive(bool active) {
  if (sceneActive_ == active) return;
  sceneActive_ = active;
  emit changed();
  restartActivation();
}

void DashboardView::setSheet(std::optional<DashboardSheet> sheet) {
  // No comparison with the old sheet: each call emits both signals. sheetChanged serves the
  // sheet's own properties, changed those that merely depend on one being open, such as
  // catalogWarningShown.
  sheet_ = std::move(sheet);
  emit sheetChanged();
  emit changed();
}

void DashboardView::setPicking(bool on) {
  if (picking_ == on) return;
  picking_ = on;
  emit changed();
}

void DashboardView::setReading(bool on) {
  if (reading_ == on) return;
  reading_ = on;
  emit changed();
}

void DashboardView::setPreparingConnection(bool on) {
  if (preparingConnection_ == on) return;
  preparingConnection_ = on;
  emit changed();
}

void DashboardView::setConfirmRemoval(bool on) {
  if (confirmRemoval_ == on) return;
  confirmRemoval_ = on;
  emit changed();
}

void DashboardView::setErrorText(std::optional<std::string> text) {
  // Emits even for an equal text, unlike the flag setters.
  errorText_ = std::move(text);
  emit changed();
}

void DashboardView::setShowingHelp(bool on) {
  if (showingHelp_ == on) return;
  showingHelp_ = on;
  emit changed();
}

// ---- Derived ----------------------------------------------------------------------------

StatusSnapshot DashboardView::snapshot() const {
  // The status title, the hint and the primary button all decide from this one structure, which
  // keeps the text and the button's action in agreement.
  const auto& c = *vpn_;
  StatusSnapshot s;
  s.awaitingExtensionApproval = c.awaitingExtensionApproval();
  s.phase = c.phase();
  s.selectionProgress = c.selectionProgress();
  s.failure = c.failure();
  s.signedIn = c.session().has_value();
  // Without an account record the balance keeps the snapshot's initial value, so an unknown
  // balance is not reported as a number read from the account.
  if (c.account()) s.balance = c.account()->balance;
  s.hasProfile = c.profile().has_value();
  s.automatic = c.automatic();
  s.canCancelConnection = c.canCancelConnection();
  s.busy = c.busy();
  s.reading = reading_;
  if (s.awaitingExtensionApproval) s.extensionInstructions = app::MacVPNSettings::extensionInstructions();
  return s;
}

bool DashboardView::catalogWarningShown() const {
  // A file being read does not hold the warning back; an open sheet, picker or other alert does,
  // and it appears once they are closed.
  return vpn_->catalogWarning() && sceneActive_ && !sheet_ && !picking_ && !confirmRemoval_ && !errorText_;
}

std::vector<DashboardView::MenuItem> DashboardView::menuItems() const {
  const auto& c = *vpn_;
  // A failed connection counts as idle. Examples: an imported profile at rest gives details,
  // import, remove; a fixed server with a saved file gives details, refresh, useSaved, import; a
  // connected one leaves only details.
  const bool idle = !isActive(c.phase());
  const auto& session = c.session();
  std::vector<MenuItem> items;
  if (c.profile()) items.push_back({"details", "Сведения о профиле"});
  if (idle && session && !session->manual && c.selectedServer()) items.push_back({"refresh", "Обновить профиль сервера"});
  if (idle && c.hasManual() && session && !session->manual) items.push_back({"useSaved", "Использовать сохранённый файл"});
  if (idle) items.push_back({"import", "Импортировать другой профиль"});
  // The third value marks the item destructive. It needs a manual session, so it never appears
  // together with refresh or useSaved, which need the opposite.
  if (idle && session && session->manual) items.push_back({"remove", "Удалить профиль", true});
  return items;
}

QString DashboardView::sheetID() const { return sheet_ ? QString::fromStdString(sheet_->id()) : QString(); }
QString DashboardView::sheetKind() const { return sheet_ ? QString::fromStdString(sheet_->kind()) : QString(); }
QString DashboardView::sheetTitle() const { return sheet_ ? QString::fromStdString(sheet_->title()) : QString(); }
QString DashboardView::sheetSymbol() const { return sheet_ ? QString::fromStdString(sheet_->symbol()) : QString(); }
QString DashboardView::sheetCloseTitle() const {
  return sheet_ ? QString::fromStdString(sheet_->closeTitle()) : QString();
}
QVariant DashboardView::errorTextValue() const { return optionalText(errorText_); }
QString DashboardView::statusTitleValue() const { return QString::fromStdString(statusTitle(snapshot())); }
QVariant DashboardView::statusHintValue() const { return optionalText(statusHint(snapshot())); }

QString DashboardView::catalogWarningMessage() const {
  const auto& w = vpn_->catalogWarning();
  return w ? QString::fromStdString(app::message(*w)) : QString();
}

QVariantList DashboardView::profileMenuItems() const {
  QVariantList list;
  for (const auto& item : menuItems()) {
    QVariantMap m;
    m.insert(QStringLiteral("id"), QString::fromStdString(item.id));
    m.insert(QStringLiteral("text"), QString::fromStdString(item.text));
    m.insert(QStringLiteral("destructive"), item.destructive);
    list.push_back(m);
  }
  return list;
}

// ---- Actions ----------------------------------------------------------------------------

void DashboardView::report(const std::exception_ptr& error) {
  auto text = shownText(error);
  if (!text) return;
  // Nothing visible left also takes down an alert already shown.
  setErrorText(app::AccountIssue::visibleMessage(text));
}

void DashboardView::importFile(PickResult result) {
  if (auto* error = std::get_if<std::exception_ptr>(&result)) {
    // Closing the picker is no error to the user; other picker failures go to the alert.
    if (!ImportedFile::cancelled(*error)) report(*error);
    return;
  }
  const auto& files = std::get<0>(result);
  // Must precede front(), which is undefined on an empty vector.
  if (files.empty()) return;
  // Set before the task is spawned, so the profile menu is disabled from this moment and not from
  // the task's first step.
  setReading(true);
  // Only the first picked file is read; further ones are ignored.
  tasks::spawn(readPicked(tasks_, vpn_, files.front()));
}

void DashboardView::shown() {
  // Recorded at each showing, while the activation is started only by the first.
  vpn_->record("ui_open", {{"phase", "opened"}});
  if (!wasShown_) {
    wasShown_ = true;
    restartActivation();
  }
}

void DashboardView::restartActivation() {
  // Changes made before the first showing are only stored; shown then starts from whatever they
  // add up to.
  if (!wasShown_) return;
  const bool key = sceneActive_ && privacyRead_;
  // The key is unset at first, so the first run happens even for false and tells the controller
  // that the scene is inactive. Later runs need a real change: focus gained while the notice is
  // unread keeps the key at false and does nothing.
  if (activationKey_ == key) return;
  activationKey_ = key;
  // The old activation must not outlive the change, or one still waiting could refresh after the
  // window became inactive.
  tasks_->activation.cancel();
  tasks_->activation = tasks::spawn(activate(tasks_, vpn_, options_.clock, key));
}

void DashboardView::primary() {
  switch (primaryStep(snapshot())) {
    case PrimaryStep::reopenSettings: calls::reopenExtensionSettings(*vpn_); return;
    case PrimaryStep::cancelConnection: calls::cancelConnection(*vpn_); return;
    case PrimaryStep::nothing: return;
    case PrimaryStep::topUp: setSheet(DashboardSheet{DashboardSheet::TopUp{}}); return;
    case PrimaryStep::toggle: tasks::spawn(toggle(tasks_, vpn_)); return;
  }
}

void DashboardView::requestImport() {
  // Before the picker opens, so that the controller has already moved to a new selection when the
  // file arrives.
  calls::beginManualSelection(*vpn_);
  vpn_->record("ui_import", {{"kind", "profile"}, {"phase", "requested"}});
  setPicking(true);
}

void DashboardView::importPicked(const QUrl& file) {
  setPicking(false);
  // A URL that is not a local file is not rejected here; it fails in the reading task and is shown
  // like any other read error.
  importFile(std::vector<std::filesystem::path>{ImportedFile::localFile(file)});
}

void DashboardView::importCancelled() {
  setPicking(false);
  // Goes through importFile so that the rule about silent cancellations stays in one place.
  importFile(std::make_exception_ptr(ImportedFile::PickerCancelled()));
}

void DashboardView::chooseMenuItem(const QString& id) {
  if (!profileMenuEnabled()) return;
  bool offered = false;
  // Checked against a freshly built menu, because the state may have changed since QML drew the
  // one that was clicked.
  for (const auto& item : menuItems()) offered = offered || QString::fromStdString(item.id) == id;
  if (!offered) return;
  if (id == QLatin1String("details")) {
    // The dereference relies on the check above: details is offered only while a profile is
    // loaded.
    setSheet(DashboardSheet{DashboardSheet::Profile{*vpn_->profile()}});
  } else if (id == QLatin1String("refresh")) {
    tasks::spawn(reported(tasks_, calls::refreshSelectedProfile(vpn_)));
  } else if (id == QLatin1String("useSaved")) {
    // selectManual throws directly instead of returning an operation, so it cannot go through
    // reported.
    try {
      calls::selectManual(*vpn_);
    } catch (...) {
      report(std::current_exception());
    }
  } else if (id == QLatin1String("import")) {
    requestImport();
  } else if (id == QLatin1String("remove")) {
    setConfirmRemoval(true);
  }
}

void DashboardView::confirmRemove() {
  setConfirmRemoval(false);
  tasks::spawn(reported(tasks_, calls::remove(vpn_)));
}

void DashboardView::dismissError() { setErrorText(std::nullopt); }

void DashboardView::catalogContinue() { calls::acknowledgeCatalogWarning(*vpn_); }

void DashboardView::catalogSupport() {
  calls::acknowledgeCatalogWarning(*vpn_);
  openLink(supportLink());
}

void DashboardView::catalogDismissed() { calls::acknowledgeCatalogWarning(*vpn_); }

void DashboardView::toggleHelp() { setShowingHelp(!showingHelp_); }

void DashboardView::openAccount() { setSheet(DashboardSheet{DashboardSheet::Account{}}); }

void DashboardView::presentSheet(const QString& kind) {
  using S = DashboardSheet;
  // Stays empty for an unknown kind, and the current sheet is then left as it is.
  std::optional<S::Case> c;
  if (kind == QLatin1String("email")) c = S::SignIn{false};
  else if (kind == QLatin1String("telegram")) c = S::SignIn{true};
  else if (kind == QLatin1String("help")) c = S::Help{};
  else if (kind == QLatin1String("journal")) c = S::Journal{};
  else if (kind == QLatin1String("topUp")) c = S::TopUp{};
  else if (kind == QLatin1String("account")) c = S::Account{};
  else if (kind == QLatin1String("servers")) c = S::Servers{};
  else if (kind == QLatin1String("privacy")) c = S::Privacy{};
  if (c) setSheet(S{std::move(*c)});
}

void DashboardView::closeSheet() {
  if (sheet_) setSheet(std::nullopt);
}

void DashboardView::sessionPresenceChanged(bool none) {
  // A session replaced by another session is no change of presence and must not close anything.
  if (none == sessionNone_) return;
  sessionNone_ = none;
  if (!none) {
    emit changed();
    return;
  }
  setShowingHelp(false);
  // These two sheets show data of the signed-in user; the others remain open after a sign-out.
  if (sheet_ && (sheet_->id() == "account" || sheet_->id() == "servers")) setSheet(std::nullopt);
  emit changed();
}

void DashboardView::openLink(const std::string& url) {
  auto opener = options_.opener;
  // Opener and link are captured by value, since the job runs on the pool's thread and must not
  // touch the dashboard.
  tasks_->links.run([opener, url] { opener->open(url); });
}

}  // namespace nv::ui
