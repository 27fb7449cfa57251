// The Qt Quick Test runner of the dashboard: a real X window on an Xvfb server of its own, the
// real controller over the fake portal (real TLS), fake tunnel configurations, a secret store,
// settings file and home in a temporary directory, and a recording link opener. The QML tests
// reach it as `rig`.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRasterWindow>
#include <QtQuickTest>

#include <filesystem>
#include <fstream>
#include <regex>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"
#include "clients/linux/App/ui/dashboard/quick_runner/quick_runner.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"
#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/App/window/x_display.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "tests/portal/fake_portal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nv::app::testing;
using nv::ui::DashboardView;

fs::path workDir() { return nv::ui::testing::quickWorkDir("dashboard"); }

class Rig : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* dashboard READ dashboard NOTIFY dashboardChanged)
  Q_PROPERTY(QString shotsDir READ shotsDir CONSTANT)
  Q_PROPERTY(QString supportLink READ supportLink CONSTANT)

 public:
  Rig()
      : pki_(nv::testing::CertificateFiles::make((workDir() / "pki").string(), {"portal.test", "127.0.0.1"})),
        portal_(pki_) {}

  QObject* dashboard() const { return view_.get(); }
  QString shotsDir() const { return QStringLiteral(NV_SHOTS_DIR); }
  QString supportLink() const { return QString::fromStdString(nv::ui::supportLink()); }

  // A new controller and dashboard; with realOpener the links go to xdg-open's place, a script
  // that writes them to a file.
  Q_INVOKABLE QObject* reset(bool realOpener = false) {
    // The old dashboard goes after the items that still show it.
    if (view_) view_.release()->deleteLater();
    const fs::path dir = workDir() / ("run-" + std::to_string(++runs_));
    fs::create_directories(dir / "secrets");
    fs::permissions(dir / "secrets", fs::perms::owner_all);
    std::string conf = "NeravelSettingsPanes = x-settings:tunnel\nNeravelSettingsPanesWithoutSystemd = x-settings:tunnel\n";
    if (realOpener) {
      const auto script = dir / "open.sh";
      std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened.txt").string() << "'\n";
      fs::permissions(script, fs::perms::owner_all);
      conf += "NeravelOpenCommand = " + script.string() + "\n";
    }
    nv::settings::testhooks::use(nv::settings::Settings::parse(conf));
    openedFile_ = dir / "opened.txt";

    // A controller's tasks (an account refresh, say) may still be waiting when the next run
    // starts: its harness, whose clocks and sinks they use, stays until the rig goes.
    if (harness_) retired_.push_back(std::move(harness_));
    harness_ = std::make_unique<Harness>(std::make_shared<nv::platform::FileSecretStore>((dir / "secrets").string()));
    harness_->api = std::make_shared<nv::app::AccountAPI>(portal_.origin(), portal_.origin());
    harness_->api->http().trustPEM = pki_.caPEM;
    harness_->api->http().connectTo = "127.0.0.1:" + std::to_string(portal_.port());
    controller_ = harness_->make();
    opener_ = std::make_shared<nv::platform::FakeURLOpener>();
    opener_->opens = {"x-settings:tunnel", nv::ui::supportLink()};
    nv::app::MacVPNSettings::useOpener(opener_);
    std::shared_ptr<nv::platform::URLOpener> links = opener_;
    if (realOpener) links = std::make_shared<nv::platform::XdgURLOpener>();
    view_ = std::make_unique<DashboardView>(controller_, DashboardView::Options{links, harness_->clock});
    // Returned to QML, which must not take it over.
    QQmlEngine::setObjectOwnership(view_.get(), QQmlEngine::CppOwnership);
    refreshes_ = 0;
    QObject::connect(view_.get(), &DashboardView::refreshStarted, this, [this] { ++refreshes_; });
    emit dashboardChanged();
    return view_.get();
  }

  // ---- The controller's published state, as the operations that are not built yet would leave it
  Q_INVOKABLE void signIn(bool manual, int balance = 5, bool loaded = true) {
    auto s = signedIn();
    s.manual = manual;
    if (!manual) {
      s.subscriptionID = uuid(100);
      s.serverID = uuid(1);
      controller_->servers = std::vector<nv::app::PaidServer>{server(1, "🇩🇪 Франкфурт")};
    }
    controller_->session = s;
    if (balance >= 0) controller_->account = nv::app::SiteAccount{42, "user@example.com", balance};
    if (loaded) controller_->profile = profileNumbered(1);
  }
  Q_INVOKABLE void signOut() { controller_->session = std::nullopt; }
  Q_INVOKABLE void setBusy(bool on) { controller_->busy = on; }
  Q_INVOKABLE void setPhase(const QString& phase) {
    controller_->phase = nv::app::vpnPhase(phase.toStdString()).value_or(nv::app::VPNPhase::disconnected);
  }
  Q_INVOKABLE void setCatalogWarning(bool on) {
    controller_->catalogWarning =
        on ? std::optional<nv::app::CatalogWarning>(nv::app::CatalogWarning::withoutProfiles) : std::nullopt;
  }
  // A saved configuration whose system connection runs: every change is refused as busy.
  Q_INVOKABLE void holdRunningConnection() { harness_->hold(*controller_, nv::platform::VPNStatus::connected); }
  // Another program's window in front, as far as this process can tell; false takes it away.
  Q_INVOKABLE bool showOtherWindow(bool on) {
    if (!on) {
      other_.reset();
      return true;
    }
    other_ = std::make_unique<QRasterWindow>();
    other_->resize(100, 100);
    other_->show();
    other_->requestActivate();
    return other_->isVisible();
  }
  Q_INVOKABLE bool otherWindowActive() const { return other_ && other_->isActive(); }
  Q_INVOKABLE bool controllerSceneActive() const { return controller_->sceneActive; }
  Q_INVOKABLE int refreshes() const { return refreshes_; }
  Q_INVOKABLE int portalRequests() const { return int(portal_.requests().size()); }
  Q_INVOKABLE int journalCount(const QString& event) const {
    int n = 0;
    for (const auto& r : harness_->journal) n += r.event == event.toStdString();
    return n;
  }
  Q_INVOKABLE QStringList openerCalls() const {
    QStringList out;
    for (const auto& c : opener_->calls()) out.push_back(QString::fromStdString(c));
    return out;
  }
  Q_INVOKABLE QString openedByCommand() const { return QString::fromStdString(readFile(openedFile_)); }
  // libssl.so.3 or libcrypto.so.3 (OpenSSL) or Qt's OpenSSL TLS plugin in this process's memory.
  Q_INVOKABLE bool openSSLMapped() const {
    const std::string maps = readFile("/proc/self/maps");
    return std::regex_search(maps, std::regex("/lib(ssl|crypto)\\.so\\.3")) || maps.find("libqopensslbackend") != std::string::npos;
  }
  // The whole window, popups included.
  Q_INVOKABLE bool shot(QQuickItem* item, const QString& name) {
    return nv::ui::testing::saveWindowShot(item, shotsDir(), name);
  }

 signals:
  void dashboardChanged();

 private:
  nv::testing::CertificateFiles pki_;
  nv::testing::FakePortal portal_;
  std::unique_ptr<Harness> harness_;
  std::vector<std::unique_ptr<Harness>> retired_;
  std::shared_ptr<nv::app::VPNController> controller_;
  std::shared_ptr<nv::platform::FakeURLOpener> opener_;
  std::unique_ptr<DashboardView> view_;
  fs::path openedFile_;
  std::unique_ptr<QRasterWindow> other_;
  int runs_ = 0;
  int refreshes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return nv::ui::testing::runQuickTests(argc, argv, "neravel_dashboard", workDir(), [] { return std::make_unique<Rig>(); });
}

#include "dashboard_quick_test.moc"
