// The Qt Quick Test runner of the connection panel, the welcome panel and the sign-in, help and
// privacy sheets: a real X window on an Xvfb server of its own, the real controller over the
// fake portal (real TLS; one-time codes from its log), a settings file, secret store and home
// in a temporary directory, and a recording link opener. Run as root it can also start the
// real tunnel host in its network namespaces, with a test exit server, for the screenshots of
// a live tunnel. The QML tests reach it as `rig`.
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
#include <QtQuickTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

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
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "tests/portal/fake_portal.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = nv::app;
namespace tasks = nv::app::tasks;
using namespace app::testing;
using nv::ui::DashboardView;

constexpr const char* kEmail = "user@example.com";
constexpr int64_t kTelegram = 123456789;

fs::path workDir() { return nv::ui::testing::quickWorkDir("connection"); }

tasks::Async<void> never() {
  auto nap = tasks::sleepFor(tasks::Clock::system(), std::chrono::hours(24));
  co_await nap;
}

std::optional<std::string> text(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  auto s = v.toString().toStdString();
  if (s.empty()) return std::nullopt;
  return s;
}

class Rig : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString shotsDir READ shotsDir CONSTANT)

 public:
  Rig()
      : pki_(nv::testing::CertificateFiles::make((workDir() / "pki").string(), {"portal.test", "127.0.0.1"})),
        portal_(pki_) {
    portal_.addUser({42, std::string(kEmail), kTelegram, 1500, std::nullopt});
  }
  ~Rig() override {
    if (controller_) controller_->connectionTask.cancel();
    view_.reset();
    controller_.reset();
    host_.reset();
  }

  QString shotsDir() const { return QStringLiteral(NV_SHOTS_DIR); }

  // A new controller and dashboard. options: restart (keep the settings file, as a new start of
  // the application would read it), privacyURL (the setting's value), host (the controller
  // follows the real tunnel host's configurations, on the system's clocks).
  Q_INVOKABLE QObject* reset(const QVariantMap& options = {}) {
    if (view_) view_.release()->deleteLater();
    if (controller_) controller_->connectionTask.cancel();
    controller_.reset();
    const fs::path dir = workDir() / ("run-" + std::to_string(++runs_));
    fs::create_directories(dir / "secrets");
    fs::permissions(dir / "secrets", fs::perms::owner_all);
    const fs::path config = workDir() / "neravel.conf";
    if (!options.value("restart").toBool()) fs::remove(config);
    auto values = nv::settings::Settings::load(config.string());
    values.put("NeravelSettingsPanes", "x-settings:tunnel");
    values.put("NeravelSettingsPanesWithoutSystemd", "x-settings:tunnel");
    values.put("NeravelSignInBot", "@neravel_test_bot");
    values.put("NeravelSignInBotURL", "https://t.me/neravel_test_bot");
    if (options.contains("privacyURL")) values.put("NeravelPrivacyPolicyURL", options.value("privacyURL").toString().toStdString());
    nv::settings::testhooks::use(std::move(values));

    api_ = std::make_shared<app::AccountAPI>(portal_.origin(), portal_.origin());
    api_->http().trustPEM = pki_.caPEM;
    api_->http().connectTo = "127.0.0.1:" + std::to_string(portal_.port());
    // A controller's tasks (an account refresh, say) may still be waiting when the next run
    // starts: its harness, whose clocks and sinks they use, stays until the rig goes.
    if (harness_) retired_.push_back(std::move(harness_));
    harness_ = std::make_unique<Harness>(std::make_shared<nv::platform::FileSecretStore>((dir / "secrets").string()));
    harness_->api = api_;
    if (options.value("host").toBool() && host_) {
      const std::string root = (dir / "secrets").string(), group = "group.test";
      hostStore_ = std::make_shared<app::ProfileStore>(std::make_shared<nv::platform::FileSecretStore>(root), group);
      hostManagers_ = std::make_shared<nv::platform::HostTunnelManagers>(
          nv::platform::HostTunnelManagers::Options{.socket = host_->socket(), .secretsRoot = root, .secretsGroup = group});
      app::VPNController::Dependencies d;
      d.api = api_;
      d.store = hostStore_;
      d.managers = hostManagers_;
      d.submit = [](std::shared_ptr<nv::platform::ActivationRequest>) {};
      d.journal = [this](std::string event, nv::journal::Fields fields) {
        harness_->journal.push_back({std::move(event), std::move(fields)});
      };
      controller_ = app::VPNController::make(std::move(d));
    } else {
      controller_ = harness_->make();
    }
    opener_ = std::make_shared<nv::platform::FakeURLOpener>();
    opener_->opens = {"x-settings:tunnel", nv::ui::supportLink(), "https://t.me/neravel_test_bot"};
    if (options.contains("privacyURL")) opener_->opens.push_back(options.value("privacyURL").toString().toStdString());
    app::MacVPNSettings::useOpener(opener_);
    view_ = std::make_unique<DashboardView>(controller_, DashboardView::Options{opener_, harness_->clock});
    QQmlEngine::setObjectOwnership(view_.get(), QQmlEngine::CppOwnership);
    refreshes_ = 0;
    QObject::connect(view_.get(), &DashboardView::refreshStarted, this, [this] { ++refreshes_; });
    approval_.clear();
    fake_.reset();
    portal_.clearScripts();
    portalBase_ = portal_.requests().size();
    return view_.get();
  }

  // ---- The fake portal ------------------------------------------------------------------
  Q_INVOKABLE QString code(const QString& identity) const {
    return QString::fromStdString(portal_.lastCode(identity.toStdString()).value_or(""));
  }
  // Requests since the last reset, of any kind or of one.
  Q_INVOKABLE int portalRequests() const { return int(portal_.requests().size() - portalBase_); }
  Q_INVOKABLE int portalRequests(const QString& method, const QString& path) const {
    const auto all = portal_.requests();
    int n = 0;
    for (size_t i = portalBase_; i < all.size(); ++i)
      n += all[i].method == method.toStdString() && all[i].path == path.toStdString();
    return n;
  }
  // The next answers to this request are held until released.
  Q_INVOKABLE void hold(const QString& method, const QString& path) {
    portal_.script(method.toStdString(), path.toStdString(), {nv::testing::held(nv::testing::own())});
  }
  Q_INVOKABLE int held(const QString& method, const QString& path) const {
    return int(portal_.held(method.toStdString(), path.toStdString()));
  }
  Q_INVOKABLE void release(const QString& method, const QString& path) {
    portal_.clearScripts();
    portal_.releaseAll(method.toStdString(), path.toStdString());
  }
  // The account client gives up on a request after this long.
  Q_INVOKABLE void setRequestTimeout(int ms) { api_->http().timeout = std::chrono::milliseconds(ms); }

  // ---- The controller's published state, as the operations not built yet would leave it ---
  // mode: "fixed" (no server chosen), "server" (a chosen server of the catalogue), "auto",
  // "manual" (the imported profile, loaded); balance < 0: no account read yet.
  Q_INVOKABLE void signIn(const QString& mode, int balance = 1500) {
    auto s = signedIn();
    s.subscriptionID = uuid(100);
    controller_->servers = std::vector<app::PaidServer>{server(1, "🇩🇪 Франкфурт"), server(2, "🇳🇱 Амстердам")};
    if (mode == QLatin1String("server")) s.serverID = uuid(1);
    if (mode == QLatin1String("fixed")) s.serverID = uuid(9);
    s.manual = mode == QLatin1String("manual");
    controller_->session = s;
    setBalance(balance);
    controller_->profile = s.manual || mode == QLatin1String("server") ? std::optional(profileNumbered(1)) : std::nullopt;
  }
  Q_INVOKABLE void setBalance(int balance) {
    if (balance < 0) controller_->account = std::nullopt;
    else controller_->account = app::SiteAccount{42, std::string(kEmail), balance};
  }
  // The automatic race's winner.
  Q_INVOKABLE void resolve(int server) {
    controller_->resolvedServerID = uuid(server);
    controller_->profile = profileNumbered(server);
  }
  Q_INVOKABLE void setPhase(const QString& phase) {
    controller_->phase = app::vpnPhase(phase.toStdString()).value_or(app::VPNPhase::disconnected);
  }
  Q_INVOKABLE void setBusy(bool on) { controller_->busy = on; }
  Q_INVOKABLE void setAutomaticFailure(bool on) { controller_->automaticFailure = on; }
  Q_INVOKABLE void setSelectionProgress(const QVariant& t) { controller_->selectionProgress = text(t); }
  Q_INVOKABLE void setFailure(const QVariant& t) { controller_->failure = text(t); }
  Q_INVOKABLE void setAccountMessage(const QVariant& t) { controller_->accountMessage = text(t); }
  Q_INVOKABLE void setTransport(const QVariant& t) { controller_->transport = text(t); }
  // kind: "measured", "measuring", "unavailable" or "" for none.
  Q_INVOKABLE void setPing(const QString& kind, int ms = 0) {
    if (kind == QLatin1String("measured")) controller_->ping = app::TunnelPing::measured(ms);
    else if (kind == QLatin1String("measuring")) controller_->ping = app::TunnelPing::measuring();
    else if (kind == QLatin1String("unavailable")) controller_->ping = app::TunnelPing::unavailable();
    else controller_->ping = std::nullopt;
  }
  // A connection attempt that runs until cancelled.
  // In the order connect() sets them: busy (published) first, then the task (not published).
  Q_INVOKABLE void startAttempt() {
    controller_->busy = true;
    controller_->connectionTask = tasks::spawn(never());
  }
  Q_INVOKABLE bool attemptCancelled() const { return controller_->connectionTask.done(); }
  // An activation of the tunnel host that waits for the user's approval, as a tunnel start
  // would leave it; approvalOutcome() tells how the wait ended.
  Q_INVOKABLE bool awaitApproval() {
    auto c = controller_;
    auto started = c->activation->activate(
        c->providerID(), [c] { c->awaitingExtensionApproval = true; },
        [this, c](app::SystemExtensionActivation::Outcome o) {
          c->awaitingExtensionApproval = false;
          approval_ = o.kind == app::SystemExtensionActivation::Outcome::Kind::cancelled ? "cancelled" : "other";
        });
    if (!started || harness_->submitted.empty()) return false;
    auto request = harness_->submitted.back();
    auto delegate = request->delegate.lock();
    if (!delegate) return false;
    delegate->requestNeedsUserApproval(*request);
    return true;
  }
  Q_INVOKABLE QString approvalOutcome() const { return QString::fromStdString(approval_); }
  // A tunnel configuration whose fake connection answers the status request with what
  // tunnelStatus() last set; the system status goes to `status` and the controller syncs, as
  // the heartbeat would. status: "disconnected", "connecting", "connected", "reasserting",
  // "disconnecting"; reply: {phase, transport, ping, httpStatus} of the tunnel's report.
  Q_INVOKABLE void tunnelStatus(const QString& status, const QVariantMap& reply = {}) {
    if (!fake_) {
      auto handler = [this](const app::Bytes&, std::function<void(std::optional<app::Bytes>)> answer) {
        std::string json;
        {
          std::lock_guard lk(replyMu_);
          json = reply_;
        }
        answer(json.empty() ? std::nullopt : std::optional(app::Bytes(json.begin(), json.end())));
      };
      fake_ = std::make_shared<nv::platform::FakeTunnelConnection>(handler);
      nv::platform::TunnelProviderManager m;
      m.providerBundleIdentifier = controller_->providerID();
      m.connection = fake_;
      controller_->manager = m;
    }
    app::TunnelStatus report;
    report.phase = reply.value("phase", "online").toString().toStdString();
    report.transport = reply.value("transport", "").toString().toStdString();
    if (reply.contains("ping")) report.ping = app::TunnelPing::measured(reply.value("ping").toInt());
    if (reply.contains("httpStatus")) report.httpStatus = reply.value("httpStatus").toInt();
    {
      std::lock_guard lk(replyMu_);
      reply_ = reply.isEmpty() ? std::string() : report.encode();
    }
    using S = nv::platform::VPNStatus;
    const std::map<QString, S> statuses = {{"disconnected", S::disconnected}, {"connecting", S::connecting},
                                           {"connected", S::connected},       {"reasserting", S::reasserting},
                                           {"disconnecting", S::disconnecting}};
    fake_->setStatus(statuses.at(status));
    controller_->pendingStatusID.reset();
    controller_->syncStatus();
  }
  Q_INVOKABLE bool signedInNow() const { return controller_->session().has_value(); }
  Q_INVOKABLE QString sessionLabel() const {
    return controller_->session() ? QString::fromStdString(controller_->session()->label) : QString();
  }

  // ---- The dashboard's own flags ------------------------------------------------------------
  Q_INVOKABLE void setReading(bool on) { view_->setReading(on); }
  Q_INVOKABLE void setPreparing(bool on) { view_->setPreparingConnection(on); }

  // ---- What happened --------------------------------------------------------------------
  Q_INVOKABLE int refreshes() const { return refreshes_; }
  // The activation's account refresh has run and ended, so what a test stages stays.
  Q_INVOKABLE bool refreshSettled() const {
    return refreshes_ > 0 && !controller_->refreshTask() && !controller_->profileWarmup();
  }
  Q_INVOKABLE bool privacyFlagSet() const { return nv::settings::get(nv::ui::kPrivacyFlag).value_or("") == "true"; }
  Q_INVOKABLE int journalCount(const QString& event) const {
    int n = 0;
    for (const auto& r : harness_->journal) n += r.event == event.toStdString();
    return n;
  }
  Q_INVOKABLE QString journalLast(const QString& event) const {
    for (auto it = harness_->journal.rbegin(); it != harness_->journal.rend(); ++it) {
      if (it->event != event.toStdString()) continue;
      std::string out;
      for (const auto& [k, v] : it->fields) out += (out.empty() ? "" : ",") + k + "=" + v;
      return QString::fromStdString(out);
    }
    return {};
  }
  Q_INVOKABLE QStringList openerCalls() const {
    QStringList out;
    for (const auto& c : opener_->calls()) out.push_back(QString::fromStdString(c));
    return out;
  }
  // The whole window, sheets included.
  Q_INVOKABLE bool shot(QQuickItem* item, const QString& name) {
    return nv::ui::testing::saveWindowShot(item, shotsDir(), name);
  }

  // ---- The real tunnel host -----------------------------------------------------------------
  // Starts it once per run; false when this is not root or the rig cannot be made.
  Q_INVOKABLE bool startHost() {
    if (host_) return true;
    if (::geteuid() != 0) return false;
    auto rig = std::make_unique<nv::testing::host::HostRig>();
    if (!rig->error().empty() || !rig->startHost()) {
      std::fprintf(stderr, "tunnel host rig: %s\n", rig->error().c_str());
      return false;
    }
    host_ = std::move(rig);
    return true;
  }
  // An imported profile of the HTTP/3 exit, started as the tunnel start starts it.
  Q_INVOKABLE bool connectThroughHost() {
    if (!host_ || !hostManagers_) return false;
    auto& c = *controller_;
    auto s = signedIn();
    s.manual = true;
    c.session = s;
    const std::string launch = host_->launch("h3");
    app::SavedProfile profile(app::Bytes(launch.begin(), launch.end()));
    c.profile = profile;
    nv::platform::TunnelProviderManager m;
    m.providerBundleIdentifier = c.providerID();
    m.serverAddress = profile.dialAddress();
    m.providerConfiguration = app::DirectTunnelProfile::settings(app::DirectTunnelProfile::deviceKey(*hostStore_));
    m.localizedDescription = "Neravel VPN";
    m.enabled = true;
    hostManagers_->save(m);
    hostManagers_->load(m);
    c.requestedStop = false;
    m.connection->startTunnel(c.tunnelOptions(profile));
    c.manager = m;
    return true;
  }
  Q_INVOKABLE bool measuredPing() const {
    return controller_->ping() && controller_->ping()->kind() == app::TunnelPing::Kind::measured;
  }

 private:
  nv::testing::CertificateFiles pki_;
  nv::testing::FakePortal portal_;
  std::shared_ptr<app::AccountAPI> api_;
  std::unique_ptr<Harness> harness_;
  std::vector<std::unique_ptr<Harness>> retired_;
  std::shared_ptr<app::VPNController> controller_;
  std::shared_ptr<nv::platform::FakeURLOpener> opener_;
  std::unique_ptr<DashboardView> view_;
  std::unique_ptr<nv::testing::host::HostRig> host_;
  std::shared_ptr<app::ProfileStore> hostStore_;
  std::shared_ptr<nv::platform::HostTunnelManagers> hostManagers_;
  std::string approval_;
  std::shared_ptr<nv::platform::FakeTunnelConnection> fake_;
  std::mutex replyMu_;
  std::string reply_;
  size_t portalBase_ = 0;
  int runs_ = 0;
  int refreshes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return nv::ui::testing::runQuickTests(argc, argv, "neravel_connection", workDir(), [] { return std::make_unique<Rig>(); });
}

#include "connection_quick_test.moc"
