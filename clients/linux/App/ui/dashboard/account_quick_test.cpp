// The Qt Quick Test runner of the account sheets: the dashboard in a real X window on an Xvfb
// server of its own under a Russian locale, the real controller over the fake portal (real
// TLS), the real link opener running a script that accepts or refuses, and a secret store whose
// writes fail on demand. The QML tests reach it as `rig`.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest>

#include <filesystem>

#include "clients/linux/App/tasks/tasks.hpp"
#include "clients/linux/App/ui/dashboard/account_testing.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"
#include "clients/linux/App/ui/dashboard/quick_runner/quick_runner.hpp"
#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"
#include "clients/linux/App/window/x_display.hpp"
#include "clients/linux/Platform/settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nv::ui::testing;
using nv::testing::FakePortal;
using nv::testing::CertificateFiles;

fs::path workDir() { return nv::ui::testing::quickWorkDir("account"); }

constexpr const char* kPaymentPath = "/auth/payments/link";

class Rig : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString shotsDir READ shotsDir CONSTANT)

 public:
  Rig() : pki_(CertificateFiles::make((workDir() / "pki").string(), {"portal.test", "127.0.0.1"})) {}

  QString shotsDir() const { return QStringLiteral(NV_SHOTS_DIR); }

  // A new portal, controller and dashboard.
  Q_INVOKABLE QObject* reset() {
    // Controllers of earlier runs may still have tasks in flight: their parts stay.
    if (rig_) retired_.push_back(std::move(rig_));
    portals_.push_back(std::make_unique<FakePortal>(pki_));
    portal_ = portals_.back().get();
    addUsers(*portal_);
    setCatalogue(*portal_, pki_);
    rig_ = std::make_unique<AccountRig>(*portal_, pki_, workDir() / ("run-" + std::to_string(++runs_)));
    QQmlEngine::setObjectOwnership(rig_->view.get(), QQmlEngine::CppOwnership);
    return rig_->view.get();
  }

  // ---- The account ----------------------------------------------------------------------
  Q_INVOKABLE void signIn(int user, const QString& label, bool withSubscription = true) {
    rig_->signInAs(user, label.toStdString(), withSubscription);
  }
  // The balance as the portal reports it; done() tells when it is in.
  Q_INVOKABLE void refreshBalance() { running_ = nv::app::tasks::spawn(ignoring(rig_->controller->refreshBalance())); }
  // The account refresh with the catalogue.
  Q_INVOKABLE void refresh() { running_ = nv::app::tasks::spawn(rig_->controller->refresh()); }
  Q_INVOKABLE bool done() const { return running_.done() && !rig_->controller->busy(); }
  Q_INVOKABLE bool signedIn() const { return rig_->controller->session().has_value(); }
  Q_INVOKABLE void setAccountMessage(const QString& text) {
    rig_->controller->accountMessage = text.isEmpty() ? std::nullopt : std::optional(text.toStdString());
  }
  Q_INVOKABLE void signOutHere() { rig_->controller->signOut(false); }
  Q_INVOKABLE void revoke(int user) { portal_->revokeTokens(user); }
  Q_INVOKABLE void failVaultWrites(bool on) { rig_->secrets->failWrites = on; }
  Q_INVOKABLE int logouts() const { return int(portal_->requests("POST", "/auth/logout").size()); }
  Q_INVOKABLE int balanceReads() const { return int(portal_->requests("GET", "/auth/me").size()); }

  // ---- Selection state ------------------------------------------------------------------
  Q_INVOKABLE void setPhase(const QString& phase) {
    rig_->controller->phase = nv::app::vpnPhase(phase.toStdString()).value_or(nv::app::VPNPhase::disconnected);
  }
  Q_INVOKABLE void setBusy(bool on) { rig_->controller->busy = on; }
  Q_INVOKABLE void setHasManual(bool on) { rig_->controller->hasManual = on; }
  Q_INVOKABLE QString serverID(int n) const { return QString::fromStdString(nv::app::testing::uuid(n).lower()); }
  Q_INVOKABLE QString selectedServerID() const {
    const auto& s = rig_->controller->session();
    return s && s->serverID ? QString::fromStdString(s->serverID->lower()) : QString();
  }
  // The race's choice, which the list never marks.
  Q_INVOKABLE void resolve(int n) { rig_->controller->resolvedServerID = nv::app::testing::uuid(n); }

  // ---- The payment and the opener -------------------------------------------------------
  Q_INVOKABLE void accept(bool yes) { rig_->accept(yes); }
  Q_INVOKABLE QStringList opened() const {
    QStringList out;
    for (const auto& l : rig_->opened()) out.push_back(QString::fromStdString(l));
    return out;
  }
  Q_INVOKABLE QVariantList paymentAmounts() const {
    QVariantList out;
    for (auto a : nv::ui::testing::paymentAmounts(*portal_)) out.push_back(QVariant::fromValue<qlonglong>(a));
    return out;
  }
  Q_INVOKABLE void holdPayment() { portal_->queue("POST", kPaymentPath, {nv::testing::held()}); }
  Q_INVOKABLE int heldPayments() const { return int(portal_->held("POST", kPaymentPath)); }
  Q_INVOKABLE void releasePayments() { portal_->releaseAll("POST", kPaymentPath); }

  // The whole window.
  Q_INVOKABLE bool shot(QQuickItem* item, const QString& name) {
    return nv::ui::testing::saveWindowShot(item, shotsDir(), name);
  }

 private:
  static nv::app::tasks::Async<void> ignoring(nv::app::tasks::Async<void> op) {
    try {
      co_await op;
    } catch (...) {
    }
  }

  CertificateFiles pki_;
  std::vector<std::unique_ptr<FakePortal>> portals_;
  FakePortal* portal_ = nullptr;
  std::unique_ptr<AccountRig> rig_;
  std::vector<std::unique_ptr<AccountRig>> retired_;
  nv::app::tasks::Task<void> running_;
  int runs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return nv::ui::testing::runQuickTests(
      argc, argv, "neravel_account", workDir(), [] { return std::make_unique<Rig>(); },
      [] {
        nv::settings::testhooks::use(nv::settings::Settings());
        // A locale that groups thousands: amounts must not.
        setenv("LANG", "ru_RU.UTF-8", 1);
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
      });
}

#include "account_quick_test.moc"
