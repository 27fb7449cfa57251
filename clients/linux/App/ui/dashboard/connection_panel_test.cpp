// The connection panel's derived values as tables over snapshots, the privacy link rule and the
// sign-in sheet's texts.
#include <gtest/gtest.h>

#include <set>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/ui/dashboard/connection_links.hpp"
#include "clients/linux/App/ui/dashboard/connection_panel.hpp"
#include "clients/linux/App/ui/dashboard/sign_in_sheet.hpp"
#include "clients/linux/Shared/common/cancelled.hpp"

namespace nv::ui {
namespace {

using app::TunnelPing;

// The account message test expects a line with this text to be dropped, so the wording here has to
// match what panelAccountMessage recognises.
constexpr const char* kTimeout = "Сервер не успел ответить. Повторите попытку.";

// Stands in for the application's flag images with just two countries, so a test can use a
// Japanese flag as one that is not shipped.
struct Flags : FlagImages {
  // The transparent comparator std::less<> lets has() look up a string_view directly, without
  // building a std::string first.
  std::set<std::string, std::less<>> names{"neravel-flag-de", "neravel-flag-nl"};
  bool has(std::string_view name) const override { return names.count(name) > 0; }
};

// The base of nearly all the rows. Everything else keeps its default, notably the balance, which
// stays unset and so means "account not read" rather than 0.
PanelSnapshot signedIn(VPNPhase phase = VPNPhase::disconnected) {
  PanelSnapshot s;
  s.status.signedIn = true;
  s.status.phase = phase;
  return s;
}

// Takes the snapshot by value and returns the changed copy, so a base such as `pressed` can be
// varied several times without one variation leaking into the next.
template <class F>
PanelSnapshot with(PanelSnapshot s, F change) {
  change(s);
  return s;
}

// The title comes from the first condition that holds, so the rows set several at once to pin the
// order. A used-up balance beats an automatic failure (balance -3 gives the top-up title), which
// in turn beats busy, but while connected a balance of 0 still leaves the disconnect title.
TEST(ConnectionPanel, ActionTitleFirstRowThatMatches) {
  struct Row {
    const char* name;
    PanelSnapshot s;
    const char* title;
  };
  const Row rows[] = {
      {"approval beats everything",
       with(signedIn(VPNPhase::connected),
            [](auto& s) {
              // Reading and a cancellable attempt would each give a title of their own; setting
              // them too proves that approval is tested before both.
              s.status.awaitingExtensionApproval = true;
              s.status.reading = true;
              s.status.canCancelConnection = true;
            }),
       "Открыть системные настройки"},
      {"reading a file", with(signedIn(), [](auto& s) { s.status.reading = true; s.status.canCancelConnection = true; }),
       "Импорт профиля…"},
      {"a cancellable attempt", with(signedIn(), [](auto& s) { s.status.canCancelConnection = true; s.status.busy = true; }),
       "Отменить подключение"},
      {"automatic failure", with(signedIn(VPNPhase::failed), [](auto& s) { s.automaticFailure = true; s.status.busy = true; }),
       "Повторить"},
      {"busy", with(signedIn(), [](auto& s) { s.status.busy = true; }), "Подождите…"},
      {"disconnecting", signedIn(VPNPhase::disconnecting), "Подождите…"},
      {"active", signedIn(VPNPhase::blocked), "Отключить VPN"},
      {"idle with a balance", with(signedIn(), [](auto& s) { s.status.balance = 1; }), "Подключить VPN"},
      {"idle, account not read", signedIn(VPNPhase::failed), "Подключить VPN"},
      {"balance used up", with(signedIn(), [](auto& s) { s.status.balance = 0; }), "Пополнить баланс"},
      {"automatic failure with a used-up balance",
       with(signedIn(VPNPhase::failed), [](auto& s) { s.automaticFailure = true; s.status.balance = -3; }),
       "Пополнить баланс"},
      {"balance 0 while connected", with(signedIn(VPNPhase::connected), [](auto& s) { s.status.balance = 0; }),
       "Отключить VPN"},
  };
  // The row's name is printed on failure, as the titles alone do not identify a row: several rows
  // expect the same one.
  for (const auto& r : rows) EXPECT_EQ(actionTitle(r.s), r.title) << r.name;
}

// The wallet appears for a used-up balance only while the VPN is idle, and a failed phase counts
// as idle. A blocked tunnel with balance 0 keeps its warning triangle, because it is still active.
TEST(ConnectionPanel, SymbolFollowsTheControllersPhase) {
  const std::pair<PanelSnapshot, const char*> rows[] = {
      {with(signedIn(), [](auto& s) { s.status.balance = 0; }), "wallet.bifold"},
      {with(signedIn(VPNPhase::failed), [](auto& s) { s.status.balance = 0; }), "wallet.bifold"},
      {with(signedIn(VPNPhase::blocked), [](auto& s) { s.status.balance = 0; }), "exclamationmark.triangle"},
      {signedIn(VPNPhase::blocked), "exclamationmark.triangle"},
      {signedIn(VPNPhase::reconnecting), "arrow.clockwise"},
      {signedIn(VPNPhase::connected), "power"},
      {signedIn(VPNPhase::disconnected), "power"},
      // The label shows connecting while preparing; the symbol keeps to the controller's phase.
      {with(signedIn(VPNPhase::disconnected), [](auto& s) { s.preparingConnection = true; s.status.balance = 0; }),
       "wallet.bifold"},
  };
  // The message gives only the phase, which several rows share, so the expected symbol is needed
  // too to find a failing row.
  for (const auto& [s, symbol] : rows) EXPECT_EQ(labelSymbol(s), symbol) << rawValue(s.status.phase);
}

TEST(ConnectionPanel, LabelPhaseAndStatusWhilePreparingAndConnected) {
  // Starts from a failed phase on purpose: the press has to hide the old failure, so the label
  // says connecting although the controller still reports failed.
  auto pressed = with(signedIn(VPNPhase::failed), [](auto& s) { s.preparingConnection = true; });
  EXPECT_TRUE(preparing(pressed));
  EXPECT_EQ(labelPhase(pressed), VPNPhase::connecting);
  EXPECT_EQ(labelStatusTitle(pressed), "Подключение");
  // Without progress the hint stays hidden while preparing; progress shows.
  EXPECT_EQ(panelHint(pressed), std::nullopt);
  // Changes `pressed` itself, so the copies made from it below carry the progress text as well.
  pressed.status.selectionProgress = "Проверяем серверы…";
  EXPECT_EQ(panelHint(pressed), "Проверяем серверы…");

  // A pending approval or a phase change ends the preparing look.
  auto approval = with(pressed, [](auto& s) { s.status.awaitingExtensionApproval = true; });
  // preparingConnection is still true in this copy. preparing() weighs it against the rest of the
  // snapshot, so the flag need not be cleared first for the label to return to the real phase.
  EXPECT_FALSE(preparing(approval));
  EXPECT_EQ(labelPhase(approval), VPNPhase::failed);
  EXPECT_EQ(labelStatusTitle(approval), "Разрешите расширение");
  // Once the controller reports connecting itself, the preparing look has done its work of
  // covering the gap between the press and the first phase change.
  auto connecting = with(pressed, [](auto& s) { s.status.phase = VPNPhase::connecting; });
  EXPECT_FALSE(preparing(connecting));

  EXPECT_EQ(labelStatusTitle(signedIn(VPNPhase::connected)), "VPN подключён");
  EXPECT_EQ(labelStatusTitle(signedIn(VPNPhase::reconnecting)), "Восстановление");
  EXPECT_EQ(labelPhase(signedIn(VPNPhase::reconnecting)), VPNPhase::reconnecting);
}

// Ping and transport count only while connected; in the other phases tested the result is empty
// even with both set. Each part brings its own leading " • ", so the result can be appended
// straight to a title and a missing part leaves no stray separator.
TEST(ConnectionPanel, ServerMetrics) {
  struct Row {
    VPNPhase phase;
    // No ping at all, one being measured and an unavailable one are different values, yet none of
    // them adds text. A measured 0 does, as "<1мс".
    std::optional<TunnelPing> ping;
    // Matched exactly and by case: "h3-h2" becomes "http/3 / http/2", while "H3" and the unknown
    // "quic" add nothing instead of being shown raw.
    std::optional<std::string> transport;
    const char* metrics;
  };
  const Row rows[] = {
      {VPNPhase::connected, TunnelPing::measured(0), "h3", " • <1мс • http/3"},
      {VPNPhase::connected, TunnelPing::measuring(), "h2", " • http/2"},
      {VPNPhase::connected, TunnelPing::unavailable(), "h3-h2", " • http/3 / http/2"},
      {VPNPhase::connected, TunnelPing::measured(12), std::nullopt, " • 12мс"},
      {VPNPhase::connected, TunnelPing::measured(12), "h3", " • 12мс • http/3"},
      {VPNPhase::connected, std::nullopt, "quic", ""},
      {VPNPhase::connected, std::nullopt, "H3", ""},
      {VPNPhase::reconnecting, TunnelPing::measured(12), "h3", ""},
      {VPNPhase::connecting, TunnelPing::measured(12), "h3", ""},
      {VPNPhase::blocked, TunnelPing::measured(12), "h2", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(serverMetrics(r.phase, r.ping, r.transport), r.metrics) << rawValue(r.phase) << " " << r.transport.value_or("-");
}

// What the panel shows: which children, the card and the button.
struct Shown {
  // The rows of Cases fill these fields by position, so reordering them or inserting one in the
  // middle shifts the expected values, and between neighbouring bools the compiler would not
  // object.
  bool card = false;
  std::string cardTitle;
  std::string description;
  std::string fallback;
  std::string accessibilityLabel;
  bool cardDisabled = false;
  bool mainButton = false;
  bool mainDisabled = false;
  std::string action;
  bool import = false;
  bool importDisabled = false;
  bool journal = false;
  // The defaulted comparison covers a new field by itself, but shown() must also fill it and
  // operator<< print it, or a mismatch would be hard to read.
  bool operator==(const Shown&) const = default;
};

// Runs the panel's functions over one snapshot, so that a row checks them together and catches a
// card and a button that disagree.
Shown shown(const PanelSnapshot& s) {
  static const Flags flags;
  Shown out;
  // Without a card the card fields keep their empty defaults, which is why the rows without one
  // expect empty strings and false there.
  if (auto card = countryCard(s, flags)) {
    out.card = true;
    out.cardTitle = card->titleLine;
    out.description = card->description;
    out.fallback = card->fallback;
    out.accessibilityLabel = card->accessibilityLabel;
    out.cardDisabled = card->disabled;
  }
  out.mainButton = mainButtonShown(s);
  out.mainDisabled = mainButtonDisabled(s);
  // Computed even when the button is hidden: the signed-out row expects a connect title together
  // with mainButton false.
  out.action = actionTitle(s);
  out.import = importShown(s);
  out.importDisabled = importDisabled(s);
  out.journal = journalShown(s);
  return out;
}

// GoogleTest finds this operator through the type's namespace and uses it in failure messages;
// otherwise it would print the raw bytes. "disabled=" appears three times, for the card, the main
// button and the import, in that order.
std::ostream& operator<<(std::ostream& o, const Shown& s) {
  return o << "card=" << s.card << " '" << s.cardTitle << "' '" << s.description << "' " << s.fallback << " '"
           << s.accessibilityLabel << "' disabled=" << s.cardDisabled << " main=" << s.mainButton
           << " disabled=" << s.mainDisabled << " '" << s.action << "' import=" << s.import
           << " disabled=" << s.importDisabled << " journal=" << s.journal;
}

// Whole panels in typical states. In these rows the import shows exactly where the snapshot has
// neither a profile nor automatic mode, and the journal only in the failed phase.
TEST(ConnectionPanel, Cases) {
  struct Row {
    const char* name;
    PanelSnapshot s;
    Shown shown;
  };
  const Row rows[] = {
      {"fixed mode without a server",
       with(signedIn(), [](auto& s) { s.status.balance = 5; }),
       {true, "Выберите сервер", "Сервер подписки", "server.rack", "Сервер VPN", false, false, false, "Подключить VPN", true,
        false, false}},
      {"automatic after a failure",
       with(signedIn(VPNPhase::failed),
            [](auto& s) {
              s.status.automatic = true;
              s.automaticFailure = true;
              // A balance that is not used up keeps the retry title; at 0 or below the top-up
              // title would take its place.
              s.status.balance = 5;
            }),
       {true, "Выбрать вручную", "Сервер подписки", "bolt.fill", "Выбрать вручную", false, true, false, "Повторить", false,
        false, true}},
      {"automatic with a resolved flagged server",
       with(signedIn(),
            [](auto& s) {
              s.status.automatic = true;
              s.status.hasProfile = true;
              // The fake images include the German flag, so the emoji is cut from the name and the
              // title reads "Автоматически · Франкфурт".
              s.selectedServerName = "🇩🇪 Франкфурт";
            }),
       {true, "Автоматически · Франкфурт", "Сервер подписки", "bolt.fill", "Сервер VPN", false, true, false,
        "Подключить VPN", false, false, false}},
      {"an imported profile",
       with(signedIn(),
            [](auto& s) {
              // An imported profile needs no server name: the manual flag alone selects both the
              // title and the "local profile" description.
              s.manual = true;
              s.status.hasProfile = true;
            }),
       {true, "Импортированный профиль", "Локальный профиль", "server.rack", "Сервер VPN", false, true, false,
        "Подключить VPN", false, false, false}},
      {"balance 0, disconnected",
       with(signedIn(), [](auto& s) { s.status.balance = 0; s.selectedServerName = "Амстердам"; }),
       {false, "", "", "", "", false, true, false, "Пополнить баланс", true, false, false}},
      {"balance 0, connected",
       with(signedIn(VPNPhase::connected),
            [](auto& s) {
              // The same balance hides the card in the row above. Here the VPN is connected, so
              // the card stays, but locked, and the button still offers to disconnect.
              s.status.balance = 0;
              s.status.hasProfile = true;
              s.selectedServerName = "Амстердам";
            }),
       {true, "Амстердам", "Сервер подписки", "lock", "Сервер VPN", true, true, false, "Отключить VPN", false, true, false}},
      {"disconnecting",
       with(signedIn(VPNPhase::disconnecting), [](auto& s) { s.status.hasProfile = true; s.manual = true; }),
       {true, "Импортированный профиль", "Локальный профиль", "lock", "Сервер VPN", true, true, true, "Подождите…", false,
        true, false}},
      {"while a file is read",
       with(signedIn(), [](auto& s) { s.status.reading = true; s.selectedServerName = "Амстердам"; }),
       {true, "Амстердам", "Сервер подписки", "server.rack", "Сервер VPN", true, true, true, "Импорт профиля…", true, true,
        false}},
      {"while a file is read, an attempt cancellable",
       with(signedIn(),
            [](auto& s) {
              s.status.reading = true;
              s.status.busy = true;
              // The attempt can be cancelled, so the main button stays enabled, unlike in the row
              // above. Its title still speaks of the import, because reading comes before
              // cancelling in the title's order.
              s.status.canCancelConnection = true;
              s.selectedServerName = "Амстердам";
            }),
       {true, "Амстердам", "Сервер подписки", "server.rack", "Сервер VPN", true, true, false, "Импорт профиля…", true, true,
        false}},
      {"approval pending while busy",
       with(signedIn(),
            [](auto& s) {
              s.status.awaitingExtensionApproval = true;
              // Busy disables the card and the import but not the main button, which the user
              // needs to open the system settings. The next row drops busy, and all three are
              // enabled.
              s.status.busy = true;
              s.status.automatic = true;
            }),
       {true, "Автоматически", "Сервер подписки", "bolt.fill", "Сервер VPN", true, true, false,
        "Открыть системные настройки", false, true, false}},
      {"approval pending, nothing else chosen",
       with(signedIn(), [](auto& s) { s.status.awaitingExtensionApproval = true; }),
       {true, "Выберите сервер", "Сервер подписки", "server.rack", "Сервер VPN", false, true, false,
        "Открыть системные настройки", true, false, false}},
      {"signed out: no card",
       PanelSnapshot{},
       {false, "", "", "", "", false, false, false, "Подключить VPN", true, false, false}},
  };
  for (const auto& r : rows) EXPECT_EQ(shown(r.s), r.shown) << r.name;
}

TEST(ConnectionPanel, CardTextsBadgeAndAccessibility) {
  static const Flags flags;
  auto s = with(signedIn(VPNPhase::connected), [](auto& s) {
    // This flag is among the fake images, so it is split off: the title keeps only the name and
    // the flag becomes an image name.
    s.selectedServerName = "🇳🇱 Амстердам";
    s.ping = TunnelPing::measured(0);
    s.transport = "h3";
  });
  auto card = countryCard(s, flags);
  // Stops the test here if there is no card, since the lines below dereference it.
  ASSERT_TRUE(card);
  EXPECT_EQ(card->titleLine, "Амстердам");
  EXPECT_EQ(card->flag, "neravel-flag-nl");
  // The fallback symbol is filled in even when a flag was found; here it is the lock, because the
  // server cannot be changed while connected.
  EXPECT_EQ(card->fallback, "lock");
  EXPECT_EQ(card->metrics, " • <1мс • http/3");
  EXPECT_TRUE(card->locked);
  EXPECT_EQ(card->chevronOpacity, 0);
  // The title and the metrics joined as they are: "Амстердам" followed by " • <1мс • http/3".
  EXPECT_EQ(card->accessibilityValue, "Амстердам • <1мс • http/3");

  // A flag the application does not ship leaves the name whole and the symbol in its place.
  s.selectedServerName = "🇯🇵 Токио";
  s.status.automatic = true;
  // The card is a value computed from the snapshot, so it has to be built again after each change
  // to s.
  card = countryCard(s, flags);
  EXPECT_EQ(card->titleLine, "Автоматически · 🇯🇵 Токио");
  EXPECT_EQ(card->flag, std::nullopt);
  // The phase is still connected, so this also shows that the automatic symbol takes precedence
  // over the lock.
  EXPECT_EQ(card->fallback, "bolt.fill");

  s.status.phase = VPNPhase::disconnected;
  // The flag alone switches the card to the manual choice, even though the phase is disconnected
  // and not failed. Ping and transport are still set, but add nothing to the value without a
  // connection.
  s.automaticFailure = true;
  card = countryCard(s, flags);
  EXPECT_EQ(card->accessibilityValue, "Выбрать вручную");
  EXPECT_EQ(card->chevronOpacity, 1);
  EXPECT_FALSE(card->locked);
}

TEST(ConnectionPanel, ApprovalHintJournalAndAccountMessage) {
  auto s = with(signedIn(VPNPhase::connecting), [](auto& s) {
    s.status.awaitingExtensionApproval = true;
    // The instructions come first in the hint, and a fixed sentence about continuing automatically
    // follows after a space.
    s.status.extensionInstructions = "Включите службу neravel-tunnel.";
  });
  EXPECT_TRUE(approvalShown(s));
  EXPECT_EQ(panelHint(s), "Включите службу neravel-tunnel. Подключение продолжится автоматически.");
  EXPECT_FALSE(journalShown(s));
  EXPECT_TRUE(journalShown(signedIn(VPNPhase::failed)));
  // With no failure text in the snapshot, the failed phase still gives a general two-line hint.
  EXPECT_EQ(panelHint(signedIn(VPNPhase::failed)), "Ошибка соединения\nПроверьте сеть и настройки профиля.");

  // A message that consists only of the timeout leaves nothing to show, so the result is nullopt
  // and not an empty string.
  s.accountMessage = kTimeout;
  EXPECT_EQ(panelAccountMessage(s), std::nullopt);
  // Messages are filtered line by line: the timeout goes, even behind its "Сеть: " prefix, and the
  // line about the balance remains. The std::string is needed because two C strings cannot be
  // joined with +.
  s.accountMessage = std::string("Сеть: ") + kTimeout + "\nДля подключения нужен положительный баланс.";
  EXPECT_EQ(panelAccountMessage(s), "Для подключения нужен положительный баланс.");
}

// Stricter than URL syntax: the scheme must be in lower case, followed by two slashes and a host
// without spaces. An accepted address comes back unchanged, with no slash added after a bare host.
TEST(PrivacyPolicyLink, OnlyAnHttpsURLWithAHost) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> rows[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"http://neravel.example/privacy", std::nullopt},
      {"HTTPS://neravel.example/privacy", std::nullopt},
      {"https://", std::nullopt},
      {"https:///privacy", std::nullopt},
      {"https:privacy", std::nullopt},
      {"neravel.example/privacy", std::nullopt},
      {"12345", std::nullopt},
      {"https://neravel example/privacy", std::nullopt},
      {"https://neravel.example/privacy", "https://neravel.example/privacy"},
      {"https://neravel.example", "https://neravel.example"},
  };
  // An absent setting is printed as "(absent)" to tell it from the row with an empty string.
  for (const auto& [setting, url] : rows) EXPECT_EQ(privacyPolicyURL(setting), url) << setting.value_or("(absent)");
}

TEST(SignInSheet, TextsOfBothStages) {
  // The name goes into the Telegram hint and the link's title; the email form ignores both fields
  // and shows no link.
  const SignInBot bot{"@bot", "https://t.me/bot"};
  SignInForm email;
  auto t = signInTexts(email, bot);
  EXPECT_EQ(t.title, "Вход по email");
  EXPECT_EQ(t.symbol, "envelope");
  EXPECT_EQ(t.hint, "Введите адрес почты, на который отправить код для входа.");
  EXPECT_EQ(t.fieldLabel, "Email");
  EXPECT_EQ(t.fieldAccessibleName, "Электронная почта");
  EXPECT_EQ(t.primaryTitle, "Получить код");
  EXPECT_FALSE(t.primaryEnabled);
  EXPECT_FALSE(t.botLinkShown);
  // One space is enough to enable the button: the texts test only whether the field is empty and
  // do not check the address.
  email.identity = " ";
  EXPECT_TRUE(signInTexts(email, bot).primaryEnabled);
  // Working disables the button although the field is filled, and its title changes to the waiting
  // text.
  email.working = true;
  t = signInTexts(email, bot);
  EXPECT_EQ(t.primaryTitle, "Подождите…");
  EXPECT_FALSE(t.primaryEnabled);

  SignInForm telegram{.telegram = true};
  t = signInTexts(telegram, bot);
  EXPECT_EQ(t.title, "Вход через Telegram");
  EXPECT_EQ(t.symbol, "paperplane");
  EXPECT_EQ(t.hint,
            "Введите ваш числовой Telegram ID. Его можно получить в боте @bot, в разделе Кабинет. Код придёт в боте @bot.");
  EXPECT_EQ(t.fieldLabel, "Telegram ID");
  EXPECT_EQ(t.placeholder, "123456789");
  EXPECT_EQ(t.fieldAccessibleName, "Числовой Telegram ID");
  EXPECT_TRUE(t.botLinkShown);
  EXPECT_EQ(t.botLinkTitle, "Открыть бот @bot");

  telegram.identity = "123";
  // A challenge moves the form to the code stage. The button is disabled again although the
  // identity is filled, since the code now counts and is still empty; the bot link disappears too.
  telegram.challenge = app::AccountChallenge{"123", true, false};
  t = signInTexts(telegram, bot);
  EXPECT_EQ(t.title, "Код для входа");
  EXPECT_EQ(t.symbol, "paperplane");
  EXPECT_EQ(t.hint, "Введите код, который бот отправил в Telegram.");
  EXPECT_EQ(t.primaryTitle, "Войти");
  EXPECT_FALSE(t.primaryEnabled);
  EXPECT_FALSE(t.botLinkShown);
  EXPECT_EQ(t.changeTitle, "Изменить Telegram ID");

  // The same form is used again, so the working state set above has to be cleared before its
  // second stage is checked.
  email.working = false;
  // The hint takes the address from the challenge, not from the form, whose identity is still the
  // single space.
  email.challenge = app::AccountChallenge{"user@example.com", false, true};
  t = signInTexts(email, bot);
  EXPECT_EQ(t.hint, "Введите код из письма на user@example.com.");
  EXPECT_EQ(t.changeTitle, "Изменить email");
}

TEST(SignInSheet, MessagesOfErrors) {
  using C = app::AccountIssue::Case;
  // The errors travel as exception_ptr, so signInMessage can tell their types apart without the
  // test having to throw.
  EXPECT_EQ(signInMessage(std::make_exception_ptr(app::AccountIssue(C::identity))),
            "Проверьте почту или числовой Telegram ID.");
  // A network timeout gives no message at all, much as the connection panel drops timeout lines
  // from the account message.
  EXPECT_EQ(signInMessage(std::make_exception_ptr(app::AccountIssue::network(app::urlerror::timedOut))), std::nullopt);
  // The sheet shows every error it receives, a cancellation included.
  EXPECT_EQ(signInMessage(std::make_exception_ptr(app::Cancelled())), "Операция отменена.");
}

}  // namespace
}  // namespace nv::ui
