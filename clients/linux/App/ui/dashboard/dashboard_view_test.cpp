// The dashboard's state and actions over the real controller (fake tunnel configurations, manual
// clocks, a file secret store and settings file in a temporary directory), without a window.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "core/net/pem_testdata.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::ui {
namespace {

namespace fs = std::filesystem;
using namespace app::testing;
using app::AccountIssue;
using app::ProfileIssue;
using platform::VPNStatus;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;

// Lines ending in this text are dropped from alerts, so an error made of nothing else leaves no
// alert.
constexpr const char* kTimeout = "Сервер не успел ответить. Повторите попытку.";

// Returns the content unchanged, comments and line ends included, so tests can compare a settings
// file exactly.
std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh controller and a dashboard over it. Tests set the controller's properties
// directly to reach a state, then check what the dashboard derives or does.
class Dashboard : public ::testing::Test {
 protected:
  Dashboard() {
    conf = dir / "config" / "neravel.conf";
    // Points at a file that does not exist yet, and the settings in use start out empty, so the
    // settings of the machine running the tests play no part.
    setenv("NERAVEL_CONFIG", conf.c_str(), 1);
    settings::testhooks::use(settings::Settings());
    fs::create_directories(dir / "secrets");
    fs::permissions(dir / "secrets", fs::perms::owner_all);
    h = std::make_unique<Harness>(std::make_shared<platform::FileSecretStore>(dir / "secrets"));
    c = h->make();
    // The same fake serves the settings links and the dashboard's links, so both kinds end up in
    // one list of calls.
    app::MacVPNSettings::useOpener(opener);
    view = std::make_unique<DashboardView>(c, DashboardView::Options{opener, h->clock});
    // Counts the moments just before a refresh, which lets the activation tests observe it without
    // waiting for its result.
    QObject::connect(view.get(), &DashboardView::refreshStarted, [this] { ++refreshes; });
  }
  ~Dashboard() override {
    // The dashboard goes first: its destructor still cancels the activation that works on the
    // controller.
    view.reset();
    c.reset();
  }

  // A signed-in user in the given mode, with or without an account record and a loaded profile.
  void signIn(bool manual = false, std::optional<int64_t> balance = 5, bool loaded = true) {
    // A non-manual session points at server 1 and the list contains that server, so the selected
    // server is found and refresh is offered. A missing balance or loaded = false leaves the
    // earlier account or profile in place; it does not clear them.
    auto s = signedIn();
    s.manual = manual;
    if (!manual) {
      s.subscriptionID = uuid(100);
      s.serverID = uuid(1);
      c->servers = std::vector<app::PaidServer>{server(1)};
    }
    c->session = s;
    if (balance) c->account = app::SiteAccount{42, "user@example.com", *balance};
    if (loaded) c->profile = profileNumbered(1);
  }

  // Keeps the order of the menu, so the comparisons check order as well as presence.
  std::vector<std::string> menuIDs() const {
    std::vector<std::string> ids;
    for (const auto& i : view->menuItems()) ids.push_back(i.id);
    return ids;
  }

  // Declared first and therefore destroyed last, after the objects that use files in it.
  nv::testing::TempDir tmp{"nv-dashboard"};
  fs::path dir = tmp.path, conf;
  std::unique_ptr<Harness> h;
  std::shared_ptr<app::VPNController> c;
  std::shared_ptr<platform::FakeURLOpener> opener = std::make_shared<platform::FakeURLOpener>();
  std::unique_ptr<DashboardView> view;
  int refreshes = 0;
};

TEST_F(Dashboard, ReportShowsOnlyWhatIsVisible) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    // "before" means the report changed nothing, no value means it took the alert down, and any
    // other text replaced it.
    std::optional<std::string> shown;
  };
  // In the two-line row the first line ends in the time-out text and is dropped in spite of its
  // prefix, which leaves only the second line.
  const Row rows[] = {
      {"cancellation", std::make_exception_ptr(app::Cancelled()), "before"},
      {"missing catalogue", std::make_exception_ptr(AccountIssue(AccountIssue::Case::catalogNotFound)), "before"},
      {"only the time-out dismisses", std::make_exception_ptr(std::runtime_error(kTimeout)), std::nullopt},
      {"second line after a time-out line", std::make_exception_ptr(std::runtime_error(std::string("Портал: ") + kTimeout + "\nЗаново")),
       "Заново"},
      {"an account issue", std::make_exception_ptr(AccountIssue(AccountIssue::Case::balance)),
       "Для подключения нужен положительный баланс."},
      {"a profile issue", std::make_exception_ptr(ProfileIssue(ProfileIssue::Case::busy)),
       "Сначала отключите VPN и дождитесь завершения операции."},
  };
  for (const auto& r : rows) {
    // Every row starts from a visible alert; otherwise "did nothing" and "took the alert down"
    // would look the same.
    view->report(std::make_exception_ptr(std::runtime_error("before")));
    ASSERT_EQ(view->errorText(), "before");
    view->report(r.error);
    EXPECT_EQ(view->errorText(), r.shown) << r.name;
  }
}

// The steps build on each other: each changes one property and keeps the rest of the state from
// the steps before.
TEST_F(Dashboard, ProfileMenuByState) {
  EXPECT_EQ(menuIDs(), (std::vector<std::string>{"import"})) << "signed out, idle";

  signIn(/*manual=*/true);
  EXPECT_EQ(menuIDs(), (std::vector<std::string>{"details", "import", "remove"})) << "imported file";
  c->profile = std::nullopt;
  EXPECT_EQ(menuIDs(), (std::vector<std::string>{"import", "remove"})) << "imported file, none loaded";

  signIn(/*manual=*/false);
  c->hasManual = true;
  EXPECT_EQ(menuIDs(), (std::vector<std::string>{"details", "refresh", "useSaved", "import"})) << "fixed server";
  // The session still names server 1, but the list no longer has it, so there is no selected
  // server to refresh.
  c->servers = std::vector<app::PaidServer>{};
  EXPECT_EQ(menuIDs(), (std::vector<std::string>{"details", "useSaved", "import"})) << "server not in the catalogue";

  // All three phases count as active, which removes everything except the details of the loaded
  // profile.
  for (auto phase : {app::VPNPhase::connecting, app::VPNPhase::connected, app::VPNPhase::blocked}) {
    c->phase = phase;
    EXPECT_EQ(menuIDs(), (std::vector<std::string>{"details"})) << rawValue(phase);
  }
  c->phase = app::VPNPhase::failed;
  // The three are details, useSaved and import; refresh is still absent because the server list
  // was emptied above.
  EXPECT_EQ(menuIDs().size(), 3u) << "failed is not active";

  // While active only details can be offered, and without a profile not even that remains.
  c->phase = app::VPNPhase::connected;
  c->profile = std::nullopt;
  EXPECT_TRUE(menuIDs().empty());
}

TEST_F(Dashboard, MenuActions) {
  signIn(/*manual=*/true);
  view->chooseMenuItem("details");
  ASSERT_TRUE(view->sheet());
  EXPECT_EQ(view->sheet()->id(), "profile");
  view->closeSheet();

  // Disabled while the controller is busy: nothing happens.
  c->busy = true;
  EXPECT_FALSE(view->profileMenuEnabled());
  view->chooseMenuItem("details");
  EXPECT_FALSE(view->sheet());
  c->busy = false;

  // An item not offered now does nothing either.
  view->chooseMenuItem("useSaved");
  // The session is manual, so useSaved is not on the menu and the click ends before selectManual,
  // which could have thrown.
  EXPECT_FALSE(view->errorText());

  // Read before the click, because the import item must start a new generation before any file is
  // chosen.
  auto before = c->generation;
  view->chooseMenuItem("import");
  EXPECT_TRUE(view->picking());
  EXPECT_NE(c->generation, before) << "a new account generation before the picker";
  EXPECT_EQ(h->journal.back(), (Recorded{"ui_import", {{"kind", "profile"}, {"phase", "requested"}}}));

  view->chooseMenuItem("remove");
  // Choosing the item only opens the confirmation; nothing is removed until confirmRemove.
  EXPECT_TRUE(view->confirmRemoval());
}

// The fake connection is up while the dashboard still offers the removal, so the refusal has to
// come from the controller.
TEST_F(Dashboard, RemovalWhileBusyShowsTheRefusalAndRemovesNothing) {
  signIn(/*manual=*/true);
  // Puts a session into the vault so that the last check can tell a refused removal from one that
  // had nothing to delete.
  c->vault->store(*c->session());
  auto& fake = h->hold(*c, VPNStatus::connected);
  (void)fake;
  view->chooseMenuItem("remove");
  ASSERT_TRUE(view->confirmRemoval());
  view->confirmRemove();
  // The confirmation closes at once; the refusal arrives later from the task, hence the wait that
  // follows.
  EXPECT_FALSE(view->confirmRemoval());
  ASSERT_TRUE(runUntil([&] { return view->errorText().has_value(); }));
  EXPECT_EQ(view->errorText(), "Сначала отключите VPN и дождитесь завершения операции.");
  EXPECT_TRUE(c->vault->readSession());
}

TEST_F(Dashboard, PrivacyFlagIsWrittenToTheSettingsFileAtOnce) {
  fs::create_directories(conf.parent_path());
  // The comment and the unrelated key are there to prove that writing the flag changes its own
  // line and nothing else.
  std::ofstream(conf) << "# mine\nNeravelAppearance = dark\nhasReadVPNPrivacyDisclosure = false\n";
  settings::testhooks::use(settings::Settings::load(conf));
  // A second dashboard is needed because the flag is read in the constructor, and the fixture's
  // was built on empty settings.
  DashboardView fresh(c, DashboardView::Options{opener, h->clock});
  EXPECT_FALSE(fresh.hasReadPrivacyDisclosure());
  fresh.setHasReadPrivacyDisclosure(true);
  EXPECT_EQ(readText(conf), "# mine\nNeravelAppearance = dark\nhasReadVPNPrivacyDisclosure = true\n");
  EXPECT_EQ(settings::get(kPrivacyFlag), "true");
  // A later start reads it back.
  settings::testhooks::use(settings::Settings::load(conf));
  // Reloads from disk, so the value must come from the file and not from settings kept in memory.
  EXPECT_TRUE(DashboardView(c, DashboardView::Options{opener, h->clock}).hasReadPrivacyDisclosure());
}

TEST_F(Dashboard, ActivationWaitsForTheFlagAndForBusyToClear) {
  view->setSceneActive(true);
  EXPECT_TRUE(runUntil([&] { return true; }));
  // The active window is only remembered here; before the first showing no activation starts.
  EXPECT_FALSE(c->sceneActive) << "not shown yet";
  view->shown();
  // Nothing is expected to happen, so there is no condition to wait for; the loop simply runs for
  // a short real time.
  runFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(c->sceneActive) << "active window, notice not read";
  EXPECT_EQ(refreshes, 0);

  // The flag while active: at once.
  view->setHasReadPrivacyDisclosure(true);
  // The flag alone turns the key from false to true and starts an activation, without another
  // showing or focus change.
  ASSERT_TRUE(runUntil([&] { return refreshes == 1; }));
  EXPECT_TRUE(c->sceneActive);

  // Inactive: the controller is told so, and nothing refreshes.
  view->setSceneActive(false);
  // Also an activation, with the key false: it passes the state on and ends before the waiting and
  // the refresh.
  ASSERT_TRUE(runUntil([&] { return !c->sceneActive; }));
  EXPECT_EQ(refreshes, 1);

  // Back to active while busy: the refresh waits for busy to clear, then for the next 0.2 s.
  c->busy = true;
  view->setSceneActive(true);
  ASSERT_TRUE(runUntil([&] { return c->sceneActive; }));
  // The nap ends here, but the controller is still busy, so a new one starts and is due 200 ms
  // after this point.
  h->clock->advance(std::chrono::seconds(2));
  runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(refreshes, 1);
  c->busy = false;
  // 199 ms of the 200 ms nap: the controller is free already, yet that is noticed only when the
  // nap ends.
  h->clock->advance(std::chrono::milliseconds(199));
  runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(refreshes, 1);
  // The missing millisecond completes the nap, and the second refresh starts.
  h->clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(runUntil([&] { return refreshes == 2; }));

  // Leaving while waiting cancels the wait: no refresh comes later.
  view->setSceneActive(false);
  c->busy = true;
  view->setSceneActive(true);
  // Gives the new activation time to reach its nap, so that the next line cancels a real wait and
  // not a task that has yet to begin.
  runFor(std::chrono::milliseconds(20));
  view->setSceneActive(false);
  c->busy = false;
  // Far more than one nap: an activation that had survived the cancel would wake here, find the
  // controller free and refresh.
  h->clock->advance(std::chrono::seconds(1));
  runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(refreshes, 2);
  EXPECT_FALSE(c->sceneActive);
}

TEST_F(Dashboard, UiOpenOnEveryShowing) {
  view->shown();
  view->shown();
  int opens = 0;
  // Adds one for each matching record, so other entries in the journal do not disturb the count.
  for (const auto& r : h->journal) opens += r == Recorded{"ui_open", {{"phase", "opened"}}};
  EXPECT_EQ(opens, 2);
}

// Each row signs in, opens help and one sheet, then drops the session to see which of them
// survive.
TEST_F(Dashboard, SignOutClosesOnlyTheAccountAndServerSheetsAndHidesHelp) {
  struct Row {
    const char* kind;
    bool stays;
  } rows[] = {{"account", false}, {"servers", false}, {"journal", true}, {"telegram", true}, {"privacy", true}};
  for (const auto& r : rows) {
    signIn();
    view->setShowingHelp(true);
    view->presentSheet(r.kind);
    ASSERT_TRUE(view->sheet()) << r.kind;
    // The checks follow without running the loop, since the dashboard reacts to sessionChanged
    // directly.
    c->session = std::nullopt;
    EXPECT_FALSE(view->showingHelp()) << r.kind;
    EXPECT_EQ(view->sheet().has_value(), r.stays) << r.kind;
    // Clears the sheets that stay open, so the next row starts without one.
    view->closeSheet();
  }
  // Signing in touches neither.
  view->setShowingHelp(true);
  view->presentSheet("journal");
  // Goes from no session to one, the direction in which nothing is closed.
  signIn();
  EXPECT_TRUE(view->showingHelp());
  EXPECT_TRUE(view->sheet());
  // A second assignment of a session is no change of whether one exists.
  view->closeSheet();
  view->presentSheet("account");
  // The account sheet would close on a sign-out; replacing one session by another must leave it
  // open.
  signIn();
  EXPECT_TRUE(view->sheet());
}

TEST_F(Dashboard, PrimaryActs) {
  // Approval awaited: the settings link, in any phase.
  settings::testhooks::use(settings::Settings::parse(
      "NeravelSettingsPanes = x-settings:tunnel\nNeravelSettingsPanesWithoutSystemd = x-settings:tunnel\n"));
  c->awaitingExtensionApproval = true;
  // Connected would normally mean disconnect; the awaited approval has to win over it.
  c->phase = app::VPNPhase::connected;
  opener->opens = {"x-settings:tunnel"};
  view->primary();
  ASSERT_TRUE(runUntil([&] { return !opener->calls().empty(); }));
  EXPECT_EQ(opener->calls(), (std::vector<std::string>{"open x-settings:tunnel"}));
  c->awaitingExtensionApproval = false;

  // Used-up balance while not active: the top-up sheet.
  c->phase = app::VPNPhase::disconnected;
  // A balance of 0 turns the button into a top-up, so no connect is attempted.
  signIn(false, 0);
  view->primary();
  ASSERT_TRUE(view->sheet());
  EXPECT_EQ(view->sheet()->id(), "topUp");
  view->closeSheet();

  // Active: a disconnect through the controller.
  signIn(false, 5);
  auto& fake = h->hold(*c, VPNStatus::connected);
  fake.afterStop = std::nullopt;
  c->phase = app::VPNPhase::connected;
  view->primary();
  // The disconnect runs in a spawned task, so the stop is not there yet when primary returns.
  ASSERT_TRUE(runUntil([&] { return fake.stops() == 1; }));
  EXPECT_EQ(c->phase(), app::VPNPhase::disconnecting);
  EXPECT_TRUE(c->requestedStop);

  // Not active while the system's connection still runs (before any status sync saw it): the
  // connect's refusal in the alert, and preparingConnection back to false.
  c->phase = app::VPNPhase::disconnected;
  // With the handler taken out, the status changes without the controller hearing of it: its phase
  // stays disconnected while the fake is still disconnecting. The handler is put back afterwards.
  auto notify = std::exchange(fake.onStatus, nullptr);
  fake.setStatus(VPNStatus::disconnecting);
  fake.onStatus = std::move(notify);
  // Goes by the phase and therefore tries to connect; the controller discovers the running
  // connection only during that attempt.
  view->primary();
  ASSERT_TRUE(runUntil([&] { return view->errorText().has_value(); }));
  EXPECT_EQ(view->errorText(), "Сначала отключите VPN и дождитесь завершения операции.");
  // The flag was set when the attempt began and must be cleared on failure too.
  EXPECT_FALSE(view->preparingConnection());

  // A connection attempt that can be cancelled is cancelled.
  c->busy = true;
  // The clock is a parameter and not a capture: parameters are copied into the coroutine's frame,
  // while captures would die with the temporary lambda. On a manual clock that is not advanced the
  // hour never passes, so only a cancel can end the task.
  c->connectionTask = app::tasks::spawn([](std::shared_ptr<app::tasks::Clock> clock) -> app::tasks::Async<void> {
    auto nap = app::tasks::sleepFor(clock, std::chrono::hours(1));
    co_await nap;
  }(h->clock));
  view->primary();
  // Checked without running the loop: the cancel is requested within primary itself.
  EXPECT_TRUE(c->connectionTask.isCancelled());
  c->busy = false;
}

TEST_F(Dashboard, ImportedFileOutcomes) {
  // The user's cancel shows nothing.
  view->importCancelled();
  EXPECT_FALSE(view->errorText());
  EXPECT_FALSE(view->reading());
  // A picker that answers with no files must not leave reading switched on, as no task would
  // follow to clear it.
  view->importFile(std::vector<fs::path>{});
  EXPECT_FALSE(view->reading());

  // A file over 1 MiB: the reader's message, reading over, no sheet.
  auto big = dir / "big.json";
  // One byte more than 1 MiB (1024 * 1024 = 1,048,576), the smallest size that is refused.
  std::ofstream(big) << std::string(1'048'577, 'x');
  view->importPicked(QUrl::fromLocalFile(QString::fromStdString(big.string())));
  // Already true when importPicked returns, before the reading task has delivered anything.
  EXPECT_TRUE(view->reading());
  ASSERT_TRUE(runUntil([&] { return !view->reading(); }));
  EXPECT_EQ(view->errorText(), "Размер файла превышает 1 МиБ.");
  EXPECT_FALSE(view->sheet());
  // Clears the alert so that the next case cannot pass on the text of this one.
  view->dismissError();

  // A file that cannot be opened keeps the system's own text.
  auto missing = dir / "missing.json";
  view->importPicked(QUrl::fromLocalFile(QString::fromStdString(missing.string())));
  ASSERT_TRUE(runUntil([&] { return !view->reading(); }));
  // Compared with the text the C++ library gives for ENOENT, so the expectation does not depend on
  // its wording.
  EXPECT_EQ(view->errorText(), std::generic_category().message(ENOENT));
  view->dismissError();
  // An address that names no local file.
  view->importPicked(QUrl(QStringLiteral("https://example.net/profile.json")));
  // Reading ends even though no file could be opened, so the menu becomes usable again.
  ASSERT_TRUE(runUntil([&] { return !view->reading(); }));
  EXPECT_EQ(view->errorText(), "Не удалось открыть выбранный файл.");
  view->dismissError();

  // A profile document: the controller's draft in the review sheet.
  auto document = dir / "profile.json";
  // A complete document in the client's import format, certificate included, so the controller
  // accepts it and produces a draft.
  std::ofstream(document) << app::Json{{"format", "neravel-client-v1"},
                                       {"profile",
                                        {{"interface", "nv0"},
                                         {"mtu", 1280},
                                         {"origin", "https://exit.example.net"},
                                         {"token", "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"},
                                         {"trust_file", "ca.pem"},
                                         {"dial_address", "203.0.113.5:443"},
                                         {"addresses", {"10.8.0.2"}}}},
                                       {"trust_pem", net::testdata::kCertA}}
                                 .dump();
  view->importPicked(QUrl::fromLocalFile(QString::fromStdString(document.string())));
  ASSERT_TRUE(runUntil([&] { return !view->reading(); }));
  EXPECT_FALSE(view->errorText());
  ASSERT_TRUE(view->sheet());
  EXPECT_EQ(view->sheet()->kind(), "review");
  // The sheet's id comes from the draft, in upper case, so each import presents a sheet of its
  // own.
  EXPECT_EQ(view->sheet()->id(), std::get<DashboardSheet::Review>(view->sheet()->value).draft.id.upper());
  EXPECT_EQ(view->sheet()->title(), "Импорт профиля");
  view->closeSheet();

  // Exactly 1 MiB is read; the inspection's refusal while the controller is busy is shown.
  auto fits = dir / "fits.json";
  // Exactly the limit. The content is no valid profile, but the busy controller refuses first, so
  // seeing that refusal proves the size was accepted.
  std::ofstream(fits) << std::string(1'048'576, 'x');
  c->busy = true;
  view->importPicked(QUrl::fromLocalFile(QString::fromStdString(fits.string())));
  ASSERT_TRUE(runUntil([&] { return !view->reading(); }));
  EXPECT_EQ(view->errorText(), "Сначала отключите VPN и дождитесь завершения операции.");
}

TEST_F(Dashboard, CatalogWarningWaitsForEverythingElse) {
  view->setSceneActive(true);
  EXPECT_FALSE(view->catalogWarningShown()) << "no warning";
  // The warning is set with an active window and nothing else open, the one state in which it may
  // show.
  c->catalogWarning = app::CatalogWarning::withProfiles;
  EXPECT_TRUE(view->catalogWarningShown());
  EXPECT_EQ(view->catalogWarningMessage().toStdString(), app::message(app::CatalogWarning::withProfiles));

  // Each row puts one obstacle up and takes it away again; the warning has to hide and then return
  // without being set anew.
  struct Row {
    const char* name;
    std::function<void()> on, off;
  } rows[] = {
      {"inactive window", [&] { view->setSceneActive(false); }, [&] { view->setSceneActive(true); }},
      {"a sheet", [&] { view->presentSheet("journal"); }, [&] { view->closeSheet(); }},
      {"the picker", [&] { view->setPicking(true); }, [&] { view->setPicking(false); }},
      {"the removal alert", [&] { view->setConfirmRemoval(true); }, [&] { view->setConfirmRemoval(false); }},
      {"the error alert", [&] { view->report(std::make_exception_ptr(std::runtime_error("x"))); },
       [&] { view->dismissError(); }},
      {"reading does not count", [&] { view->setReading(true); }, [&] { view->setReading(false); }},
  };
  for (const auto& r : rows) {
    r.on();
    // Only the last row expects the warning to stay visible, which is why its name is compared
    // here.
    EXPECT_EQ(view->catalogWarningShown(), std::string(r.name) == "reading does not count") << r.name;
    r.off();
    // Also shows that hiding did not acknowledge the warning, since it would not come back
    // otherwise.
    EXPECT_TRUE(view->catalogWarningShown()) << r.name;
  }

  // The support button opens the support link, through the opener.
  view->catalogSupport();
  // The link is opened on the pool's thread, so the call may be recorded only after catalogSupport
  // has returned.
  ASSERT_TRUE(runUntil([&] { return !opener->calls().empty(); }));
  EXPECT_EQ(opener->calls().back(), "open " + supportLink());
}

}  // namespace
}  // namespace nv::ui
