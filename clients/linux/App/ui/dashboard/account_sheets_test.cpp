// The top-up sheet, the account panel and the server list over the real controller and the fake
// portal (real TLS on loopback), with the real link opener running a script, without a window.
#include <stdlib.h>

#include <tuple>

#include <gtest/gtest.h>

#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/App/ui/dashboard/account_panel.hpp"
#include "clients/linux/App/ui/dashboard/account_testing.hpp"
#include "clients/linux/App/ui/dashboard/server_list.hpp"
#include "clients/linux/App/ui/dashboard/top_up_sheet.hpp"
#include "clients/linux/Platform/settings/settings.hpp"

namespace nv::ui {
namespace {

using namespace ui::testing;
using namespace std::chrono_literals;
using app::VPNPhase;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;
using nv::testing::FakePortal;
using nv::testing::PortalReply;
using nv::testing::CertificateFiles;

constexpr const char* kAmountMessage = "Введите положительную сумму в рублях.";
constexpr const char* kSignInMessage = "Войдите в аккаунт Neravel VPN.";
// The text whose lines AccountIssue::visibleMessage hides, so tests expect it to be absent where
// other failures are shown.
constexpr const char* kTimeout = "Сервер не успел ответить. Повторите попытку.";
constexpr const char* kPaymentPath = "/auth/payments/link";

// The suite shares one directory and one set of certificates, while each test gets its own portal,
// rig, controller and dashboard. The members c and view are shortcuts into the rig. Work runs on
// the test's own thread, so tests must turn the loop with runUntil, runFor or finish for requests
// to get anywhere.
class AccountSheets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new fs::path(fs::temp_directory_path() / ("nv-account-sheets-" + std::to_string(getpid())));
    // A directory left by an earlier process with the same id would otherwise bring old files into
    // this run.
    fs::remove_all(*root);
    fs::create_directories(*root);
    pki = new CertificateFiles(CertificateFiles::make((*root / "pki").string(), {"portal.test", "127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete pki;
    fs::remove_all(*root);
    delete root;
  }

  AccountSheets() {
    // The counter never goes back, so settings and stored secrets of one test are not found by the
    // next.
    const fs::path dir = *root / ("run-" + std::to_string(++runs));
    setenv("NERAVEL_CONFIG", (dir / "neravel.conf").c_str(), 1);
    settings::testhooks::use(settings::Settings());
    portal = std::make_unique<FakePortal>(*pki);
    addUsers(*portal);
    rig = std::make_unique<AccountRig>(*portal, *pki, dir);
    c = rig->controller;
    view = rig->view.get();
  }
  ~AccountSheets() override {
    // The rig was built over the portal and refers to it, so it goes first.
    rig.reset();
    portal.reset();
  }

  // A top-up sheet as the dashboard presents it.
  std::unique_ptr<TopUpSheetState> topUp() {
    view->setSheet(DashboardSheet{DashboardSheet::TopUp{}});
    auto s = std::make_unique<TopUpSheetState>();
    s->setDashboard(view);
    // Requests to close are only counted here; no QML is present to act on them, so the
    // dashboard's sheet stays as the test left it.
    QObject::connect(s.get(), &TopUpSheetState::dismissRequested, [this] { ++dismissals; });
    return s;
  }
  // Pays and waits until the outcome is in.
  void payAndWait(TopUpSheetState& s) {
    // An accepted amount sets working() before pay() returns, so the wait below cannot end before
    // the request has begun. A refused amount never sets it, and the wait ends at once.
    s.pay();
    ASSERT_TRUE(runUntil([&] { return !s.working(); }, 15s));
  }
  // Signs in and returns once the portal's balance is in. Signing in alone leaves the balance
  // unknown, and finish() rethrows a failed read, which fails the test here.
  void balanceOf(int64_t user, std::string label) {
    rig->signInAs(user, std::move(label));
    auto refreshing = app::tasks::spawn(c->refreshBalance());
    app::tasks::testing::finish(refreshing);
  }

  static inline fs::path* root = nullptr;
  static inline CertificateFiles* pki = nullptr;
  static inline int runs = 0;
  std::unique_ptr<FakePortal> portal;
  std::unique_ptr<AccountRig> rig;
  std::shared_ptr<app::VPNController> c;
  // Owned by the rig, so valid only until rig is reset.
  DashboardView* view = nullptr;
  int dismissals = 0;
};

// ---- Top-up sheet -------------------------------------------------------------------------

TEST_F(AccountSheets, AmountsAsThePortalSeesThem) {
  rig->signInAs(kRich, "anna@example.com");
  // A preset of -1 leaves the presets alone, and an empty sent means that the amount is refused
  // and no request may leave.
  struct Row {
    const char* tag;
    std::optional<std::string> typed;  // none: as the sheet opens
    int preset = -1;
    std::optional<int64_t> sent;
  };
  // The accepted range ends at 9223372036854775807, the largest signed 64-bit value; one more is
  // refused, not wrapped or clamped. The Arabic-Indic and full-width rows both spell 180, yet only
  // ASCII digits count. Spaces are not trimmed, and a single leading plus is the only extra
  // character allowed.
  const Row rows[] = {
      {"as opened", std::nullopt, -1, 180},
      {"the 540 preset", std::nullopt, 2, 540},
      {"a leading plus", "+360", -1, 360},
      {"the largest 64-bit value", "9223372036854775807", -1, 9223372036854775807},
      {"empty", "", -1, std::nullopt},
      {"space before", " 180", -1, std::nullopt},
      {"space after", "180 ", -1, std::nullopt},
      {"space inside", "1 80", -1, std::nullopt},
      {"decimal comma", "180,5", -1, std::nullopt},
      {"zero", "0", -1, std::nullopt},
      {"negative", "-5", -1, std::nullopt},
      {"two signs", "+-5", -1, std::nullopt},
      {"a sign alone", "+", -1, std::nullopt},
      {"twenty digits", "12345678901234567890", -1, std::nullopt},
      {"one past the 64-bit range", "9223372036854775808", -1, std::nullopt},
      {"Arabic-Indic digits", "\u0661\u0668\u0660", -1, std::nullopt},
      {"full-width digits", "\uFF11\uFF18\uFF10", -1, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tag);
    // The portal keeps the requests of earlier rows, so each row compares against the count at its
    // start.
    const size_t before = paymentAmounts(*portal).size();
    // A new sheet for each row starts at 180 again and carries no message over from the row
    // before.
    auto s = topUp();
    EXPECT_EQ(s->amount(), "180");
    // Presets are counted from zero: index 2 gives 540, and index 1 gives 360.
    if (r.preset >= 0) s->choosePreset(r.preset);
    if (r.typed) s->setAmount(QString::fromStdString(*r.typed));
    s->pay();
    if (r.sent) {
      EXPECT_TRUE(s->working());
      ASSERT_TRUE(runUntil([&] { return !s->working(); }, 15s));
      auto amounts = paymentAmounts(*portal);
      ASSERT_EQ(amounts.size(), before + 1);
      EXPECT_EQ(amounts.back(), *r.sent);
      EXPECT_EQ(s->message(), std::nullopt);
    } else {
      // The refusal is decided inside pay(), so it can be checked before the loop turns.
      EXPECT_FALSE(s->working());
      EXPECT_EQ(s->message(), kAmountMessage);
      // A request sent by mistake would need some loop time to reach the portal; counting at once
      // would prove nothing.
      runFor(50ms);
      EXPECT_EQ(paymentAmounts(*portal).size(), before);
    }
  }
}

TEST_F(AccountSheets, TheOpenersOwnAnswerDecides) {
  rig->signInAs(kRich, "anna@example.com");
  auto s = topUp();
  payAndWait(*s);
  // Both dismissals and opened() add up over the whole test. The refused attempt below raises
  // opened() to 2 but leaves dismissals at 1, which shows that the page was tried and the sheet
  // kept.
  EXPECT_EQ(dismissals, 1);
  ASSERT_EQ(rig->opened().size(), 1u);
  // Finding the prefix at position 0 means that the link starts with it.
  EXPECT_EQ(rig->opened().back().rfind("https://pay.portal.test/checkout?", 0), 0u) << rig->opened().back();
  EXPECT_NE(rig->opened().back().find("amount=180"), std::string::npos);

  // The opening process exits with a failure: the sheet stays, ready to try again.
  rig->accept(false);
  s = topUp();
  payAndWait(*s);
  EXPECT_EQ(dismissals, 1);
  EXPECT_EQ(rig->opened().size(), 2u);
  EXPECT_EQ(s->message(), kPaymentPageRefused);
  EXPECT_EQ(s->payTitle(), "Перейти к оплате");
}

TEST_F(AccountSheets, WorkingForTheWholeRequest) {
  rig->signInAs(kRich, "anna@example.com");
  // The held reply keeps the request open until releaseAll, so what follows is checked in the
  // middle of it and does not depend on timing.
  portal->queue("POST", kPaymentPath, {nv::testing::held()});
  auto s = topUp();
  s->pay();
  ASSERT_TRUE(runUntil([&] { return portal->held("POST", kPaymentPath) == 1; }));
  EXPECT_TRUE(s->working());
  EXPECT_EQ(s->payTitle(), "Получаем ссылку…");
  // The field and presets stay editable; nothing starts a second request.
  s->choosePreset(1);
  EXPECT_EQ(s->amount(), "360");
  s->pay();
  // Gives a second request the time to arrive, had the second pay() started one.
  runFor(100ms);
  EXPECT_EQ(portal->requests("POST", kPaymentPath).size(), 1u);
  EXPECT_TRUE(s->working());
  portal->releaseAll("POST", kPaymentPath);
  ASSERT_TRUE(runUntil([&] { return !s->working(); }));
  // The amount is taken when pay() is called: the portal saw 180 although the field was changed to
  // 360 during the request.
  EXPECT_EQ(paymentAmounts(*portal), (std::vector<int64_t>{180}));
  EXPECT_EQ(dismissals, 1);
}

TEST_F(AccountSheets, TheMessageFollowsTheLastOutcome) {
  rig->signInAs(kRich, "anna@example.com");
  auto s = topUp();
  // A queued reply is used for the next matching request, so this failure is followed by the
  // portal's normal answers unless more is queued.
  portal->queue("POST", kPaymentPath, {nv::testing::json(500, "{}")});
  payAndWait(*s);
  EXPECT_EQ(s->message(), "Ошибка сервиса (HTTP 500).");
  // A new request leaves the line as it was until its own outcome.
  portal->queue("POST", kPaymentPath, {nv::testing::held()});
  s->pay();
  ASSERT_TRUE(runUntil([&] { return portal->held("POST", kPaymentPath) == 1; }));
  EXPECT_EQ(s->message(), "Ошибка сервиса (HTTP 500).");
  portal->releaseAll("POST", kPaymentPath);
  ASSERT_TRUE(runUntil([&] { return !s->working(); }));
  EXPECT_EQ(dismissals, 1) << "a failure followed by a success closes the sheet";

  s = topUp();
  portal->queue("POST", kPaymentPath, {nv::testing::json(500, "{}")});
  // Leaves a service error on the sheet, so that the invalid amount below has a message to
  // replace.
  payAndWait(*s);
  s->setAmount("abc");
  s->pay();
  EXPECT_EQ(s->message(), kAmountMessage) << "a failure followed by an invalid amount";

  // A reply later than the client waits: the time-out alone clears the line, and the request
  // ends all the same.
  s->setAmount("180");
  // The client gives up after 700 ms and the reply takes 3 s, so the time-out comes first and well
  // within the 15 s that payAndWait allows.
  rig->harness->api->http().idleTimeout = 700ms;
  PortalReply late = nv::testing::own(3s);
  portal->queue("POST", kPaymentPath, {late});
  payAndWait(*s);
  EXPECT_EQ(s->message(), std::nullopt);
  // The time-out text has no visible part at all, which is why the sheet ends with no message.
  EXPECT_EQ(app::AccountIssue::visibleMessage(std::string(kTimeout)), std::nullopt);
  // An empty message is not taken for success: the count is still the 1 from the first payment.
  EXPECT_EQ(dismissals, 1);
}

TEST_F(AccountSheets, AnExpiredSignInSignsOutOnTheDevice) {
  rig->signInAs(kRich, "anna@example.com");
  // The device still holds a session that looks valid; only the portal's refusal of the payment
  // request reveals that it has ended.
  portal->revokeTokens(kRich);
  auto s = topUp();
  payAndWait(*s);
  EXPECT_EQ(s->message(), kSignInMessage);
  EXPECT_FALSE(c->session());
  // A logout request would arrive a little later than the sign-out, so its absence is judged after
  // a wait.
  runFor(100ms);
  EXPECT_TRUE(portal->requests("POST", "/auth/logout").empty()) << "the token is already refused";
}

TEST_F(AccountSheets, ASignOutDuringTheRequestShowsTheCancellation) {
  rig->signInAs(kRich, "anna@example.com");
  portal->queue("POST", kPaymentPath, {nv::testing::held()});
  auto s = topUp();
  s->pay();
  // Waiting until the portal holds the request puts the sign-out in the middle of it, not before
  // it was sent.
  ASSERT_TRUE(runUntil([&] { return portal->held("POST", kPaymentPath) == 1; }));
  c->signOut(false);
  portal->releaseAll("POST", kPaymentPath);
  ASSERT_TRUE(runUntil([&] { return !s->working(); }));
  EXPECT_EQ(s->message(), "Операция отменена.");
  // The link that arrives after the sign-out is not opened.
  EXPECT_TRUE(rig->opened().empty());
}

TEST_F(AccountSheets, ARequestOutlivesItsSheet) {
  rig->signInAs(kRich, "anna@example.com");
  portal->queue("POST", kPaymentPath, {nv::testing::held()});
  auto s = topUp();
  s->pay();
  ASSERT_TRUE(runUntil([&] { return portal->held("POST", kPaymentPath) == 1; }));
  // Destroys the sheet's state while its request is still held. The request must not rely on that
  // object, since the link has to be opened all the same.
  s.reset();
  view->closeSheet();
  portal->releaseAll("POST", kPaymentPath);
  ASSERT_TRUE(runUntil([&] { return rig->opened().size() == 1; }, 15s));
  // The late success neither needs the sheet nor brings one back.
  EXPECT_EQ(view->sheet(), std::nullopt);
}

// ---- Account panel --------------------------------------------------------------------------

TEST_F(AccountSheets, BalanceAndIdentity) {
  AccountPanelState panel;
  // Set once, before anyone is signed in. The later sign-ins and balances show up without another
  // call because the panel reads the controller each time.
  panel.setDashboard(view);
  EXPECT_FALSE(panel.signedIn());
  EXPECT_EQ(panel.message(), std::nullopt) << "no session and no message: an empty body";

  rig->signInAs(kRich, "anna@example.com");
  // Being signed in and knowing the balance are separate: the account is filled only by a refresh.
  EXPECT_FALSE(panel.balanceKnown());
  EXPECT_EQ(panel.balanceText(), "Баланс пока неизвестен");

  struct Row {
    int64_t user;
    const char* label;
    const char* balance;
  } rows[] = {{kRich, "anna@example.com", "1500 ₽"}, {kTelegram, "Telegram 123", "0 ₽"}, {kDebtor, "debtor@example.com", "-20 ₽"}};
  // The rows cover a positive, a zero and a negative balance. Zero is a known balance and reads "0
  // ₽", not the text for an unknown one.
  for (const auto& r : rows) {
    balanceOf(r.user, r.label);
    EXPECT_TRUE(panel.signedIn());
    EXPECT_EQ(panel.balanceText(), QString::fromUtf8(r.balance)) << r.label;
    EXPECT_EQ(panel.label(), QString::fromUtf8(r.label));
  }

  // What the sign-in makes the label of: the account's address before the Telegram ID.
  for (auto [identity, subtitle, label] : {std::tuple{"123", "Аккаунт Telegram", "Telegram 123"},
                                          std::tuple{"456", "Аккаунт", "tg@example.com"}}) {
    // Each round starts signed out, so the label can only come from the sign-in that follows.
    c->signOut(false);
    auto asking = app::tasks::spawn(c->requestCode(identity, true));
    auto challenge = app::tasks::testing::finish(asking);
    // Read only after requestCode has ended, when the portal has a code for this identity.
    auto code = portal->lastCode(identity);
    ASSERT_TRUE(code) << identity;
    auto signing = app::tasks::spawn(c->signIn(challenge, *code));
    app::tasks::testing::finish(signing, 15s);
    EXPECT_EQ(panel.label(), QString::fromUtf8(label));
    EXPECT_EQ(panel.subtitle(), QString::fromUtf8(subtitle)) << identity;
  }

  // The prefix must match exactly, with its capital letter and the space after it: "Telegram123"
  // and "telegram 123" both count as ordinary accounts.
  struct Label {
    const char* label;
    const char* subtitle;
  } labels[] = {
      {"Telegram 123", "Аккаунт Telegram"},
      {"anna@example.com", "Аккаунт"},
      {"Telegram", "Аккаунт"},
      {"Telegram123", "Аккаунт"},
      {"telegram 123", "Аккаунт"},
  };
  for (const auto& l : labels) EXPECT_EQ(accountSubtitle(l.label), l.subtitle) << l.label;
}

TEST_F(AccountSheets, TheVisibleAccountMessage) {
  AccountPanelState panel;
  panel.setDashboard(view);
  // Pairs the text the controller keeps with the part the panel shows. In the third row the line
  // with the time-out goes as a whole, its "Каталог: " prefix included, and the other line stays.
  struct Row {
    std::optional<std::string> kept;
    std::optional<std::string> shown;
  } rows[] = {
      {std::nullopt, std::nullopt},
      {std::string(kTimeout), std::nullopt},
      {std::string("Каталог: ") + kTimeout + "\nДля подключения нужен положительный баланс.",
       "Для подключения нужен положительный баланс."},
      {"Не удалось обновить подписку.", "Не удалось обновить подписку."},
  };
  // Runs the same rows signed out and signed in, since the message does not depend on a session.
  for (bool signedIn : {false, true}) {
    if (signedIn) rig->signInAs(kRich, "anna@example.com");
    for (const auto& r : rows) {
      c->accountMessage = r.kept;
      EXPECT_EQ(panel.message(), r.shown) << r.kept.value_or("none");
    }
  }
}

TEST_F(AccountSheets, TopUpReplacesTheAccountSheet) {
  rig->signInAs(kRich, "anna@example.com");
  AccountPanelState panel;
  panel.setDashboard(view);
  // The account sheet has to be open first, or the test would show an opening and not a
  // replacement.
  view->openAccount();
  panel.topUp();
  ASSERT_TRUE(view->sheet());
  EXPECT_EQ(view->sheet()->id(), "topUp");
}

TEST_F(AccountSheets, RefreshTwiceIsOneRefreshAndNoneWhileBusy) {
  setCatalogue(*portal, *pki);
  rig->signInAs(kRich, "anna@example.com");
  AccountPanelState panel;
  panel.setDashboard(view);
  view->openAccount();
  // Holding the account read keeps the first refresh running while the second one is asked for, so
  // the two must share one request.
  portal->queue("GET", "/auth/me", {nv::testing::held()});
  panel.refresh();
  panel.refresh();
  ASSERT_TRUE(runUntil([&] { return portal->held("GET", "/auth/me") == 1; }));
  runFor(100ms);
  EXPECT_EQ(portal->requests("GET", "/auth/me").size(), 1u);
  EXPECT_EQ(panel.balanceText(), "Баланс пока неизвестен");
  portal->releaseAll("GET", "/auth/me");
  // The profile warm-up can outlast the refresh itself. Waiting for both leaves nothing in flight
  // that could change the counts below.
  ASSERT_TRUE(runUntil([&] { return !c->refreshTask() && !c->profileWarmup(); }, 15s));
  EXPECT_EQ(panel.balanceText(), "1500 ₽") << "shown in place";
  ASSERT_TRUE(view->sheet());
  EXPECT_EQ(view->sheet()->id(), "account") << "the sheet stays open";
  EXPECT_EQ(portal->requests("GET", "/auth/me").size(), 1u);

  // Set directly, with no real operation behind it, so busy is the only reason for the refresh to
  // be skipped.
  c->busy = true;
  panel.refresh();
  runFor(200ms);
  EXPECT_EQ(portal->requests("GET", "/auth/me").size(), 1u) << "skipped while busy";
}

TEST_F(AccountSheets, SignOutClosesTheSheetFirst) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the vault write fails" : "stored");
    balanceOf(kRich, "anna@example.com");
    // Copied now, because the session is gone by the time the portal's logout request is compared
    // with it.
    const std::string token = c->session()->token;
    const size_t logouts = portal->requests("POST", "/auth/logout").size();
    AccountPanelState panel;
    panel.setDashboard(view);
    view->openAccount();
    // A start value that is neither a sheet's id nor the empty string used for no sheet, so a
    // sessionChanged that never fires fails the check.
    std::optional<std::string> sheetAtSignOut = "none seen";
    // Looks at the sheet from inside signOut(), at the moment the session changes; afterwards the
    // order of the two could no longer be told.
    auto watch = QObject::connect(c.get(), &app::VPNController::sessionChanged, [&] {
      sheetAtSignOut = view->sheet() ? view->sheet()->id() : std::string();
    });
    // Writes fail only during signOut(), so the sign-in at the top of each round is stored
    // normally.
    rig->secrets->failWrites = failing;
    panel.signOut();
    rig->secrets->failWrites = false;
    // The handler refers to locals of this round and must not outlive them.
    QObject::disconnect(watch);
    EXPECT_EQ(sheetAtSignOut, "") << "the sheet was closed when the session went";
    EXPECT_EQ(view->sheet(), std::nullopt);
    // A failed write is reported but does not keep the user signed in: the session goes in both
    // rounds, and the portal is told in both.
    EXPECT_FALSE(c->session());
    if (failing) EXPECT_EQ(view->errorText(), app::ProfileIssue(app::ProfileIssue::Case::storage).errorDescription());
    else EXPECT_EQ(view->errorText(), std::nullopt);
    view->dismissError();
    // The portal is told to end the token.
    ASSERT_TRUE(runUntil([&] { return portal->requests("POST", "/auth/logout").size() == logouts + 1; }));
    EXPECT_EQ(portal->requests("POST", "/auth/logout").back().token, token);
  }
}

// ---- Server list ------------------------------------------------------------------------------

class ServerList : public AccountSheets {
 protected:
  // The base constructor has already built the dashboard. At the end the list is destroyed before
  // the base destructor resets the rig, so it never outlasts that dashboard.
  ServerList() { list.setDashboard(view); }

  void catalogue() {
    // Put straight into the controller without asking the portal. The numbers 1 to 3 are the ones
    // that uuid(n) turns into server ids in the tests.
    c->servers = std::vector<app::PaidServer>{app::testing::server(1, "🇩🇪 Франкфурт"), app::testing::server(2, "Резервный"),
                                              app::testing::server(3, "🇳🇱 Амстердам")};
  }
  // The selected rows by name.
  std::vector<std::string> marked() const {
    std::vector<std::string> out;
    for (const auto& r : list.rows())
      if (r.selected) out.push_back(r.name);
    return out;
  }

  ServerListState list;
};

TEST_F(ServerList, AnEmptyCatalogue) {
  rig->signInAs(kRich, "anna@example.com");
  auto rows = list.rows();
  // The automatic row does not come from the catalogue, so an empty one still gives one row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].automatic);
  EXPECT_EQ(rows[0].name, "Автоматически");
  EXPECT_FALSE(list.showsImported());
  // The imported entry is not among rows(); it has a flag of its own that follows hasManual.
  c->hasManual = true;
  EXPECT_TRUE(list.showsImported());
  EXPECT_TRUE(list.enabled());
}

TEST_F(ServerList, Marks) {
  catalogue();
  struct Row {
    const char* tag;
    bool manual;
    std::optional<int> fixed;
    std::optional<int> resolved;
    std::vector<std::string> marked;
  };
  // What is marked is the user's choice, not the server in use: with server 3 resolved by the
  // race, the automatic row stays marked. Server 9 is not in the catalogue, so nothing is marked,
  // and the automatic row does not step in. An imported profile outweighs the server 2 still
  // stored in the session.
  const Row rows[] = {
      {"automatic, nothing resolved", false, std::nullopt, std::nullopt, {"Автоматически"}},
      {"automatic, the race resolved server 3", false, std::nullopt, 3, {"Автоматически"}},
      {"fixed on server 2", false, 2, std::nullopt, {"Резервный"}},
      {"fixed on a server gone from the catalogue", false, 9, std::nullopt, {}},
      {"imported", true, 2, std::nullopt, {}},
  };
  for (const auto& r : rows) {
    // Signing in again gives a fresh session, so a server fixed by the row before is not carried
    // over.
    rig->signInAs(kRich, "anna@example.com");
    // The session is copied, changed and assigned back as a whole, so the controller gets one
    // complete new value.
    auto s = *c->session();
    s.manual = r.manual;
    if (r.fixed) s.serverID = app::testing::uuid(*r.fixed);
    c->session = s;
    c->resolvedServerID = r.resolved ? std::optional(app::testing::uuid(*r.resolved)) : std::nullopt;
    EXPECT_EQ(marked(), r.marked) << r.tag;
  }
  c->session = std::nullopt;
  EXPECT_EQ(marked(), std::vector<std::string>{}) << "signed out";
}

TEST_F(ServerList, TheWholeColumnIsDisabled) {
  catalogue();
  // An unknown balance does not disable the list; only a known balance of zero or less does.
  rig->signInAs(kRich, "anna@example.com");
  EXPECT_TRUE(list.enabled()) << "the account not known yet";
  balanceOf(kTelegram, "Telegram 123");
  EXPECT_FALSE(list.enabled()) << "balance 0";
  balanceOf(kDebtor, "debtor@example.com");
  EXPECT_FALSE(list.enabled()) << "balance -20";
  // Restores a balance of 1500, so each refusal from here on has its phase, busy or reading as the
  // only cause.
  balanceOf(kRich, "anna@example.com");
  EXPECT_TRUE(list.enabled()) << "balance 1500";

  for (auto phase : {VPNPhase::connecting, VPNPhase::connected, VPNPhase::reconnecting, VPNPhase::disconnecting,
                     VPNPhase::blocked}) {
    c->phase = phase;
    EXPECT_FALSE(list.enabled()) << int(phase);
  }
  // A failed connection counts as stopped, so another server can be chosen without disconnecting
  // first.
  c->phase = VPNPhase::failed;
  EXPECT_TRUE(list.enabled()) << "after a failure";
  c->phase = VPNPhase::disconnected;
  c->busy = true;
  EXPECT_FALSE(list.enabled()) << "busy";
  c->busy = false;
  view->setReading(true);
  EXPECT_FALSE(list.enabled()) << "reading a file";
  view->setReading(false);

  // A disabled column takes no choice.
  c->busy = true;
  view->presentSheet("servers");
  list.refreshList();
  list.chooseAutomatic();
  // An accepted choice closes the sheet, so a sheet that is still open shows that both calls were
  // ignored.
  EXPECT_TRUE(view->sheet());
}

TEST_F(ServerList, EveryChoiceClosesTheSheetBeforeItsWork) {
  setCatalogue(*portal, *pki);
  rig->signInAs(kRich, "anna@example.com");
  // A real refresh, so the session and the catalogue are those the portal gave and the selection
  // below can run against it.
  auto refreshing = app::tasks::spawn(c->refresh());
  app::tasks::testing::finish(refreshing, 15s);
  ASSERT_EQ(c->servers().size(), 3u);
  EXPECT_EQ(marked(), std::vector<std::string>{"Автоматически"});

  // A catalogue row: the sheet goes at once, the selection runs after.
  view->presentSheet("servers");
  list.chooseServer(QString::fromStdString(app::testing::uuid(2).lower()));
  // Checked before the loop turns, which proves that the sheet closes inside chooseServer() and
  // not when the selection ends.
  EXPECT_EQ(view->sheet(), std::nullopt);
  // Both conditions are needed: busy may not be set yet right after the call, and a server id
  // alone does not show that the work has ended.
  ASSERT_TRUE(runUntil([&] { return !c->busy() && c->session()->serverID; }, 15s));
  EXPECT_EQ(marked(), std::vector<std::string>{"Резервный"});
  EXPECT_EQ(view->errorText(), std::nullopt);

  view->presentSheet("servers");
  list.chooseAutomatic();
  EXPECT_EQ(view->sheet(), std::nullopt);
  // Needs no wait: going back to automatic takes effect within the call.
  EXPECT_EQ(marked(), std::vector<std::string>{"Автоматически"});

  // No imported profile stored: the refusal reaches the error alert.
  view->presentSheet("servers");
  list.chooseImported();
  EXPECT_EQ(view->sheet(), std::nullopt);
  EXPECT_EQ(view->errorText(), "Сначала импортируйте профиль.");
  view->dismissError();

  view->presentSheet("servers");
  // Counted before the call, since the earlier refresh has already read the account.
  const size_t before = portal->requests("GET", "/auth/me").size();
  list.refreshList();
  EXPECT_EQ(view->sheet(), std::nullopt);
  ASSERT_TRUE(runUntil([&] { return portal->requests("GET", "/auth/me").size() == before + 1; }));
  // Lets the refresh and its warm-up finish before the session is replaced below, so that they
  // cannot interfere with the next choice.
  ASSERT_TRUE(runUntil([&] { return !c->refreshTask() && !c->profileWarmup(); }, 15s));

  // A session without a subscription: a catalogue row is refused as no available server.
  auto s = *c->session();
  // The catalogue still lists server 3; only the missing subscription makes the choice fail.
  s.subscriptionID.reset();
  c->session = s;
  view->presentSheet("servers");
  list.chooseServer(QString::fromStdString(app::testing::uuid(3).lower()));
  EXPECT_EQ(view->sheet(), std::nullopt);
  // This refusal comes from work started on the loop, so unlike the one for the imported profile
  // it has to be waited for.
  ASSERT_TRUE(runUntil([&] { return view->errorText().has_value(); }));
  EXPECT_EQ(view->errorText(), "Выберите доступный сервер.");
  view->dismissError();

  // A system connection that runs refuses every change.
  rig->harness->hold(*c, platform::VPNStatus::connected);
  view->presentSheet("servers");
  list.chooseAutomatic();
  EXPECT_EQ(view->sheet(), std::nullopt);
  // The sheet closes here too, so the alert is the only sign that the choice was refused.
  EXPECT_EQ(view->errorText(), "Сначала отключите VPN и дождитесь завершения операции.");
}

}  // namespace
}  // namespace nv::ui
