// The Qt Quick Test runner of the import, journal, help and profile sheets: a real X window on an
// Xvfb server of its own; the real controller and engine over the fake portal (real TLS), with a
// file secret store and fake tunnel configurations; the real journal in a temporary directory,
// whose puller talks over the host socket to a tunnel host process that serves the real journal
// channel (or holds every message unanswered); a recording link opener. The QML tests reach it
// as `rig`.
#include <sys/stat.h>
#include <unistd.h>

#include <QClipboard>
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
#include <thread>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/App/journal/direct_journal_client.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_types.hpp"
#include "clients/linux/App/ui/dashboard/quick_runner/quick_runner.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/App/ui/design/appearance.hpp"
#include "clients/linux/App/ui/design/design_types.hpp"
#include "clients/linux/App/window/x_display.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "core/base/base64.hpp"
#include "core/net/crypto.hpp"
#include "tests/portal/fake_portal.hpp"
#include "tests/portal/profile_documents.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nv::app::testing;
using nv::ui::DashboardView;

constexpr const char* kBaseSettings =
    "NeravelAppGroup = group.test\n"
    "NeravelSettingsPanes = x-settings:tunnel\n"
    "NeravelSettingsPanesWithoutSystemd = x-settings:tunnel\n";

fs::path workDir() { return nv::ui::testing::quickWorkDir("sheets"); }

fs::path journalDirectory() { return workDir() / "data" / "group.test" / "Diagnostics"; }

// The tunnel host: the channel host program under the name "neravel-tunnel", taking commands on
// its standard input and answering one line each on its standard output.
class Host {
 public:
  Host(const fs::path& program, bool mute, const std::vector<std::string>& env)
      : child_(mute ? std::vector<std::string>{program.string(), "mute"} : std::vector<std::string>{program.string()},
               nv::testing::Child::Piped{}, env) {}

  // The next line; none at the end of the output or after 20 s.
  std::optional<std::string> line() { return child_.line(std::chrono::seconds(20)); }
  // The answer to a command that is answered with `expected`, skipping the request notes.
  bool ask(const std::string& command, const std::string& expected) {
    if (!child_.send(command)) return false;
    while (auto l = line())
      if (*l == expected) return true;
    return false;
  }

 private:
  nv::testing::Child child_;
};

std::string hex(const nv::app::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

class Rig : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString shotsDir READ shotsDir CONSTANT)
  Q_PROPERTY(QString workDir READ workDirText CONSTANT)
  Q_PROPERTY(QString clipboardText READ clipboard NOTIFY clipboardChanged)

 public:
  Rig()
      : pki_(nv::testing::CertificateFiles::make((workDir() / "pki").string(), {"portal.test", "127.0.0.1"})),
        portal_(pki_) {
    hostManagers_ = std::make_shared<nv::platform::HostTunnelManagers>(
        nv::platform::HostTunnelManagers::Options{.socket = socket()});
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &Rig::clipboardChanged);
    std::ofstream(workDir() / "host.conf") << "NeravelTunnelSocket = " << socket().string() << "\n";
  }

  QString shotsDir() const { return QStringLiteral(NV_SHOTS_DIR); }
  QString workDirText() const { return QString::fromStdString(workDir().string()); }

  // A new controller and dashboard over an empty journal; extra settings lines on top of the
  // rig's own.
  Q_INVOKABLE QObject* reset(const QString& settings = QString()) {
    if (view_) view_.release()->deleteLater();
    useSettings(settings);
    const fs::path dir = workDir() / ("run-" + std::to_string(++runs_));
    fs::create_directories(dir / "secrets");
    fs::permissions(dir / "secrets", fs::perms::owner_all);
    harness_ = std::make_unique<Harness>(std::make_shared<nv::platform::FileSecretStore>((dir / "secrets").string()));
    harness_->api = std::make_shared<nv::app::AccountAPI>(portal_.origin(), portal_.origin());
    harness_->api->http().trustPEM = pki_.caPEM;
    harness_->api->http().connectTo = "127.0.0.1:" + std::to_string(portal_.port());
    store_ = harness_->store;
    // The host's lines come through this puller; a silent host fails it after 2 s.
    auto puller = std::make_shared<nv::journal::DirectJournalClient>(nv::journal::DirectJournalClient::Options{
        .managers = hostManagers_, .store = store_, .timeout = std::chrono::seconds(2)});

    nv::app::VPNController::Dependencies d;
    d.api = harness_->api;
    d.vault = harness_->vault;
    d.store = store_;
    d.managers = harness_->managers;
    d.makeSelection = [] { return nv::app::AutomaticSelection::make(7, nullptr); };
    d.submit = [](std::shared_ptr<nv::platform::ActivationRequest>) {};
    d.clocks.wall = [] { return std::chrono::system_clock::now(); };
    d.clocks.uptime = harness_->uptimeClock;
    d.clocks.continuous = harness_->clock;
    d.clocks.heartbeat = harness_->clock;
    // The journal's own recording (left empty), and its puller over the host's socket.
    d.journalSync = [puller] { return puller->sync(); };
    controller_ = nv::app::VPNController::make(std::move(d));

    opener_ = std::make_shared<nv::platform::FakeURLOpener>();
    opener_->opens = {nv::ui::supportLink()};
    view_ = std::make_unique<DashboardView>(controller_, DashboardView::Options{opener_, harness_->clock});
    QQmlEngine::setObjectOwnership(view_.get(), QQmlEngine::CppOwnership);
    atSheet_.clear();
    QObject::connect(view_.get(), &DashboardView::sheetChanged, this, [this] {
      // What the journal holds the moment a sheet is presented.
      nv::journal::DiagnosticJournal::flush();
      atSheet_[view_->sheetID()] = {count("ui_help"), count("ui_diagnostics")};
    });
    // The first use opens the store and makes its tables.
    nv::journal::DiagnosticJournal::recent();
    clearJournal();
    return view_.get();
  }

  // ---- The controller --------------------------------------------------------------------
  // A stored session, brought back as at start.
  Q_INVOKABLE void signIn() {
    auto s = signedIn();
    s.audience = harness_->api->audience();
    harness_->vault->store(s);
    controller_->restoreLocalSession();
  }
  Q_INVOKABLE void signOut() { controller_->session = std::nullopt; }
  Q_INVOKABLE bool signedInNow() const { return controller_->session().has_value(); }
  Q_INVOKABLE void setBusy(bool on) { controller_->busy = on; }
  Q_INVOKABLE void setPhase(const QString& phase) {
    controller_->phase = nv::app::vpnPhase(phase.toStdString()).value_or(nv::app::VPNPhase::disconnected);
  }
  Q_INVOKABLE bool hasManual() const { return controller_->hasManual(); }
  Q_INVOKABLE bool manualSession() const { return controller_->session() && controller_->session()->manual; }
  // The loaded profile: a launch request with this dial address, transport and resolvers.
  Q_INVOKABLE void setProfile(const QString& dial, const QString& transport, const QStringList& dns, bool ech) {
    nv::app::Json profile = {{"interface", "nv0"}, {"mtu", 1280}, {"origin", "https://exit.example.net:8443"},
                             {"token", nv::testing::profileToken(7)}, {"addresses", {"10.8.0.2"}}};
    if (!transport.isEmpty()) profile["transport"] = transport.toStdString();
    if (ech) profile["require_ech"] = true;
    nv::app::Json launch = {{"profile", profile}, {"trust_pem", pki_.caPEM}};
    if (!dial.isEmpty()) launch["dial_address"] = dial.toStdString();
    launch["dns"] = nv::app::Json::array();
    for (const auto& s : dns) launch["dns"].push_back(s.toStdString());
    controller_->profile = nv::app::SavedProfile(bytes(launch.dump()));
  }

  // ---- Files to pick ---------------------------------------------------------------------
  // A profile document of one form: "bundle", "bare", "bundleWithoutDial", "bundleWithoutPEM".
  Q_INVOKABLE QUrl document(const QString& form) {
    using nv::testing::ProfileForm;
    static const std::map<QString, ProfileForm> forms = {{"bundle", ProfileForm::bundle},
                                                         {"bare", ProfileForm::bare},
                                                         {"bundleWithoutDial", ProfileForm::bundleWithoutDial},
                                                         {"bundleWithoutPEM", ProfileForm::bundleWithoutPEM}};
    // Without a dial address the engine takes only the HTTP/2 stream.
    const std::string transport = form == "bundleWithoutDial" ? "" : "h3";
    nv::testing::ExitEndpoint exit{"https://exit.test:8443", "127.0.0.1:8443", pki_.caPEM, transport, ""};
    return file(form + ".json", QString::fromStdString(nv::testing::profileDocument(exit, forms.at(form))));
  }
  Q_INVOKABLE QUrl certificate() { return file("ca.pem", certificateText()); }
  Q_INVOKABLE QString certificateText() const { return QString::fromStdString(pki_.caPEM); }
  Q_INVOKABLE QUrl file(const QString& name, const QString& text) {
    const auto path = workDir() / "picked" / name.toStdString();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text.toStdString();
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
  }
  Q_INVOKABLE QUrl sizedFile(const QString& name, int size) {
    return file(name, QString(size, QLatin1Char('x')));
  }
  // A pipe in the file system: its reader waits until feed() writes and closes it.
  Q_INVOKABLE QUrl pipe(const QString& name) {
    const auto path = workDir() / "picked" / name.toStdString();
    fs::create_directories(path.parent_path());
    fs::remove(path);
    ::mkfifo(path.c_str(), 0600);
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
  }
  Q_INVOKABLE void feed(const QUrl& pipe, const QString& text) {
    std::thread([path = pipe.toLocalFile().toStdString(), data = text.toStdString()] {
      std::ofstream(path, std::ios::binary) << data;
    }).detach();
  }
  Q_INVOKABLE QUrl chosen(const QString& name) {
    return QUrl::fromLocalFile(QString::fromStdString((workDir() / "chosen" / name.toStdString()).string()));
  }
  Q_INVOKABLE bool makeFolder(const QUrl& folder) { return fs::create_directories(folder.toLocalFile().toStdString()) || true; }

  // ---- The journal ----------------------------------------------------------------------
  // Lines of the application's journal with this event, after everything queued is in.
  Q_INVOKABLE QStringList journalLines(const QString& event) {
    nv::journal::DiagnosticJournal::flush();
    QStringList out;
    auto lines = database().column("SELECT line FROM event UNION ALL SELECT line FROM direct_event WHERE owner = ''");
    const std::string needle = "\"event\":\"" + event.toStdString() + "\"";
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(QString::fromStdString(l));
    return out;
  }
  Q_INVOKABLE int count(const QString& event) { return int(journalLines(event).size()); }
  // n lines of the application's own, "vpn_ping" with ms from `first` up, one after the other.
  Q_INVOKABLE void seedJournal(int n, int first = 1000) {
    for (int i = 0; i < n; ++i)
      nv::journal::DiagnosticJournal::record("vpn_ping", {{"ms", std::to_string(first + i)}});
    nv::journal::DiagnosticJournal::flush();
  }
  // The journal's tables taken from under it, and given back.
  Q_INVOKABLE void breakJournal() {
    nv::journal::DiagnosticJournal::flush();
    database().exec("ALTER TABLE event RENAME TO event_away");
  }
  // Everything recorded so far, gone.
  Q_INVOKABLE void clearJournal() {
    nv::journal::DiagnosticJournal::flush();
    database().exec("DELETE FROM event; DELETE FROM direct_event;");
  }
  Q_INVOKABLE void mendJournal() { database().exec("ALTER TABLE event_away RENAME TO event"); }
  Q_INVOKABLE QStringList reports() const {
    QStringList out;
    for (const auto& e : fs::directory_iterator(journalDirectory()))
      if (e.path().extension() == ".jsonl") out.push_back(QString::fromStdString(e.path().string()));
    out.sort();
    return out;
  }
  Q_INVOKABLE QString fileText(const QString& path) const {
    return QString::fromStdString(nv::journal::test::readFile(path.toStdString()));
  }
  Q_INVOKABLE int fileMode(const QString& path) const { return int(nv::journal::test::modeOf(path.toStdString())); }
  Q_INVOKABLE bool exists(const QString& path) const { return fs::exists(path.toStdString()); }
  // The journal counts of "ui_help" and "ui_diagnostics" when the sheet of this id was presented.
  Q_INVOKABLE QVariantList countsAtSheet(const QString& id) const {
    auto it = atSheet_.find(id);
    if (it == atSheet_.end()) return {};
    return {it->second.first, it->second.second};
  }

  // ---- The tunnel host --------------------------------------------------------------------
  // Started with one configuration of this device user; a mute host answers no message.
  Q_INVOKABLE bool startHost(bool mute) {
    host_.reset();
    const auto program = workDir() / "bin" / "neravel-tunnel";
    if (!fs::exists(program)) {
      fs::create_directories(program.parent_path());
      fs::copy_file(NV_CHANNEL_HOST, program);
    }
    host_ = std::make_unique<Host>(program, mute,
                                   std::vector<std::string>{"XDG_DATA_HOME=" + (workDir() / "hostdata").string(),
                                                            "XDG_RUNTIME_DIR=" + (workDir() / "run").string(),
                                                            "NERAVEL_CONFIG=" + (workDir() / "host.conf").string()});
    if (host_->line() != "ready") return false;
    const auto digest = nv::net::sha256(nv::app::DirectTunnelProfile::deviceKey(*store_));
    return host_->ask("config " + nv::base64::encode(digest), "configured");
  }
  Q_INVOKABLE void stopHost() { host_.reset(); }
  // n lines of the host's own, "vpn_ping" with ms from 0 up, waiting to be pulled.
  Q_INVOKABLE bool hostRecord(int n) {
    const auto token = nv::journal::DirectJournal::ownerToken(*store_);
    return host_ && host_->ask("record " + hex(token) + " " + std::to_string(n), "recorded");
  }

  // ---- Links, clipboard, pictures --------------------------------------------------------
  Q_INVOKABLE QStringList openerCalls() const {
    QStringList out;
    for (const auto& c : opener_->calls()) out.push_back(QString::fromStdString(c));
    return out;
  }
  QString clipboard() const { return QGuiApplication::clipboard()->text(); }
  Q_INVOKABLE void setClipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }
  Q_INVOKABLE bool shot(QQuickItem* item, const QString& name) {
    return nv::ui::testing::saveWindowShot(item, shotsDir(), name);
  }

 signals:
  void clipboardChanged();

 private:
  static fs::path socket() { return workDir() / "run" / "neravel" / "tunnel.sock"; }
  static void useSettings(const QString& extra) {
    nv::settings::testhooks::use(nv::settings::Settings::parse(std::string(kBaseSettings) + extra.toStdString()));
  }
  nv::journal::test::Db database() { return nv::journal::test::Db(journalDirectory() / "history.sqlite3"); }

  nv::testing::CertificateFiles pki_;
  nv::testing::FakePortal portal_;
  std::shared_ptr<nv::app::ProfileStore> store_;
  std::shared_ptr<nv::platform::HostTunnelManagers> hostManagers_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<Harness> harness_;
  std::shared_ptr<nv::app::VPNController> controller_;
  std::shared_ptr<nv::platform::FakeURLOpener> opener_;
  std::unique_ptr<DashboardView> view_;
  std::map<QString, std::pair<int, int>> atSheet_;
  int runs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return nv::ui::testing::runQuickTests(argc, argv, "neravel_sheets", workDir(), [] { return std::make_unique<Rig>(); });
}

#include "sheets_quick_test.moc"
