/*
 * Checks the account client's values and storage without a network: the texts shown for failures,
 * the JSON form of records and session, the holds on repeated requests, and what the vault keeps.
 * Sessions and profiles pass from DeviceAccountVault through ProfileStore to a secret store, on
 * real files in the fixture and in memory where a failure is switched on. Messages and deadlines
 * are measured from one fixed moment, so their results do not depend on the clock. The eligibility
 * cases here are refusals; accepted servers need the engine's answer and are not covered.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/account/cooldowns.hpp"
#include "clients/linux/App/account/records.hpp"
#include "clients/linux/App/account/session.hpp"
#include "clients/linux/App/account/vault.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {
using namespace std::chrono_literals;
using C = AccountIssue::Case;

// The time of day is 11:55:09 in UTC, so ten minutes later crosses the hour and reads 12:05:09,
// the time the messages below must name.
const SystemTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 11h + 55min + 9s;

TEST(AccountIssue, FixedAndNetworkMessages) {
  EXPECT_STREQ(AccountIssue(C::noAutomaticServer).what(), "Нет доступных серверов для автовыбора");
  EXPECT_STREQ(AccountIssue(C::code).what(), "Введите восьмизначный код из сообщения.");
  // Several codes share a text: both DNS failures read the same, and a code without a text of its
  // own, such as -42, gets the general one. Cancellation has none either.
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {urlerror::timedOut, "Сервер не успел ответить. Повторите попытку."},
      {urlerror::dnsLookupFailed, "Не удалось найти адрес сервиса через DNS текущей сети."},
      {urlerror::cannotFindHost, "Не удалось найти адрес сервиса через DNS текущей сети."},
      {urlerror::serverCertificateHasUnknownRoot, "Не удалось подтвердить защищённое соединение с сервисом."},
      {urlerror::cancelled, "Не удалось связаться с сервером."},
      {-42, "Не удалось связаться с сервером."},
  };
  for (auto& c : cases) EXPECT_EQ(AccountIssue::network(c.code).errorDescription(), c.message) << c.code;
}

TEST(AccountIssue, HttpMessages) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // One retry date on each side of kNow, because only a date still ahead is put into the message.
  auto ahead = kNow + 10min;
  auto past = kNow - 10min;
  // The moment and the locale are passed in, and the zone was set to UTC above, so the printed
  // time does not depend on the machine.
  auto msg = [&](int s, std::optional<std::string> c, std::optional<SystemTime> d) {
    return AccountIssue::http(s, std::move(c), d).errorDescription(kNow, "ru_RU");
  };
  EXPECT_EQ(msg(503, "issuer_unavailable", ahead),
            "VPN-сервер временно не может выдать ключ. Повторите запрос после 12:05:09.");
  EXPECT_EQ(msg(503, "issuer_unavailable", past), "VPN-сервер временно не может выдать ключ.");
  // A known portal code decides before the status does: this 404 speaks of the revocation and not
  // of something missing.
  EXPECT_EQ(msg(404, "revocation_pending", std::nullopt), "Сервис завершает отзыв прежнего ключа.");
  // For this code a date still ahead gives the retry sentence alone; the text about the deleted
  // server appears when there is no date.
  EXPECT_EQ(msg(404, "server_not_found", ahead), "Повторите запрос после 12:05:09.");
  EXPECT_EQ(msg(404, "server_not_found", std::nullopt), "Сервер удалён. Выберите другой сервер.");
  // Without a known code the status picks the text. A status with no text of its own is printed as
  // a number, and -7 keeps its sign.
  EXPECT_EQ(msg(429, std::nullopt, std::nullopt), "Слишком много запросов. Повторите позже.");
  EXPECT_EQ(msg(403, "whatever", std::nullopt), "Сервис отклонил авторизацию. Проверьте код или войдите снова.");
  EXPECT_EQ(msg(404, "SERVER_NOT_FOUND", std::nullopt), "Сервис или подписка недоступны.") << "codes match exactly";
  EXPECT_EQ(msg(402, std::nullopt, std::nullopt), "Ошибка сервиса (HTTP 402).");
  EXPECT_EQ(msg(-7, std::nullopt, std::nullopt), "Ошибка сервиса (HTTP -7).");
}

TEST(AccountIssue, VisibleMessage) {
  // The time-out sentence is not meant for display. The text is split at line feeds and lines
  // ending in that sentence are dropped; if nothing is left, the result is nullopt.
  std::string t = kTimedOutMessage;
  EXPECT_EQ(AccountIssue::visibleMessage(std::nullopt), std::nullopt);
  EXPECT_EQ(AccountIssue::visibleMessage(""), std::nullopt);
  EXPECT_EQ(AccountIssue::visibleMessage(t), std::nullopt);
  EXPECT_EQ(AccountIssue::visibleMessage("Нет подключения к интернету.\n" + t), "Нет подключения к интернету.");
  // Words after the sentence keep the line, because only its end is compared.
  EXPECT_EQ(AccountIssue::visibleMessage(t + " ещё"), t + " ещё");
  // Blank lines survive the splitting and joining, so a text without the sentence comes back
  // unchanged, even a lone line feed.
  EXPECT_EQ(AccountIssue::visibleMessage("A\n\nB"), "A\n\nB");
  EXPECT_EQ(AccountIssue::visibleMessage("\n"), "\n");
  EXPECT_EQ(AccountIssue::visibleMessage("x" + t), std::nullopt) << "a line ending in it goes too";
  EXPECT_EQ(AccountIssue::visibleMessage("A\r\n" + t), std::nullopt) << "CR LF does not split";
}

TEST(Records, ChallengeAndDecoding) {
  // The second field chooses between Telegram and e-mail, and the third between registering and
  // logging in. The third has no effect on the Telegram route, as tg sets it and still gets
  // auth/telegram. "+0042" is sent as the number 42, without its sign and zeros.
  AccountChallenge tg{"+0042", true, true}, reg{"a@b.ru", false, true}, login{"a@b.ru", false, false};
  EXPECT_EQ(tg.body().dump(), R"({"telegram_id":42})");
  EXPECT_EQ(tg.route(), "auth/telegram");
  EXPECT_EQ(reg.route(), "auth/email/register");
  EXPECT_EQ(login.route(), "auth/email/login");
  EXPECT_EQ(login.body().dump(), R"({"email":"a@b.ru"})");

  // A null e-mail reads as absent, the unknown key x is ignored and a negative balance is kept.
  auto acc = SiteAccount::decode(Json::parse(R"({"main_user_id":7,"email":null,"balance":-5,"x":1})"));
  EXPECT_EQ(acc, (SiteAccount{7, std::nullopt, -5}));
  // A missing balance is an error and not a zero, and a number written as text is not converted.
  EXPECT_THROW(SiteAccount::decode(Json::parse(R"({"main_user_id":7})")), DecodeError);
  EXPECT_THROW(SiteAccount::decode(Json::parse(R"({"main_user_id":"7","balance":1})")), DecodeError);

  auto s = PaidServer::decode(
      Json::parse(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Москва","protocol":"Neravel-Connect"})"));
  EXPECT_FALSE(s.countryCode);
  EXPECT_FALSE(s.autoEligible);
  // The absent fields are left out rather than written as null, and the lower-case identifier
  // comes back in upper case.
  EXPECT_EQ(s.encode().dump(), R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"Москва","protocol":"Neravel-Connect"})");
  // The number 1 does not pass for true.
  EXPECT_THROW(PaidServer::decode(Json::parse(
                   R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"a","protocol":"p","autoEligible":1})")),
               DecodeError);
}

TEST(Records, EligibilityRefusesBeforeAskingTheEngine) {
  // Nothing in this server is a reason for refusal, so each change below has to be refused on its
  // own account.
  PaidServer base{*UUID::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "Server", kNeravelConnect, std::nullopt,
                  std::nullopt};
  // Works on a copy, so that one change does not carry over into the next check.
  auto with = [&](auto f) {
    PaidServer s = base;
    f(s);
    return s.eligible();
  };
  // The protocol is compared exactly: neither a different case nor a trailing space is forgiven.
  EXPECT_FALSE(with([](PaidServer& s) { s.protocol = "neravel-connect"; }));
  EXPECT_FALSE(with([](PaidServer& s) { s.protocol = "Neravel-Connect "; }));
  EXPECT_FALSE(with([](PaidServer& s) { s.autoEligible = false; }));
  EXPECT_FALSE(with([](PaidServer& s) { s.name = ""; }));
  // The length is given because a plain literal would stop at the zero byte and leave the harmless
  // name "a".
  EXPECT_FALSE(with([](PaidServer& s) { s.name = std::string("a\0b", 3); }));
  // The three-letter code is recognised too, once the space and the line feed around it are
  // trimmed.
  EXPECT_FALSE(with([](PaidServer& s) { s.countryCode = " FRA\n"; }));
}

// The country rule is the shared one of the automatic binding, White_Space trimming included.
TEST(Records, FrenchCountryCodes) {
  // The code ends in a no-break space, which trimming by ASCII rules would leave in place, and
  // "FR" would then go unrecognised.
  PaidServer s{*UUID::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "Server", kNeravelConnect, "FR\u00A0",
               std::nullopt};
  EXPECT_FALSE(s.eligible());
}

TEST(Session, ModesScopesAndJson) {
  AccountSession s{"tok", -42, "Telegram 1"};
  // A fresh session writes just these four keys; manual is written even when false, since decoding
  // requires it.
  EXPECT_EQ(s.encode(), R"({"label":"Telegram 1","manual":false,"token":"tok","userID":-42})");
  auto sub = *UUID::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  auto srv = *UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(s.selectionMode(), AccountSession::SelectionMode::automatic);
  s.subscriptionID = sub;
  // A subscription alone has no scope; the server has to be chosen as well.
  EXPECT_FALSE(s.scope());
  s.serverID = srv;
  EXPECT_EQ(s.selectionMode(), AccountSession::SelectionMode::fixed);
  EXPECT_EQ(*s.scope(), "-42/3f2504e0-4f89-11d3-9a0c-0305e82c3301/6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // The manual flag goes before the chosen server: the mode becomes imported and the scope
  // disappears, although both identifiers stay in the session and survive the round trip below.
  s.manual = true;
  EXPECT_EQ(s.selectionMode(), AccountSession::SelectionMode::imported);
  EXPECT_FALSE(s.scope());

  s.cachedServers = std::vector<PaidServer>{};
  s.rejectedKeys = std::map<UUID, std::vector<uint8_t>>{{srv, std::vector<uint8_t>(32, 7)}};
  auto back = AccountSession::decode(s.encode());
  EXPECT_EQ(back.serverID, srv);
  ASSERT_TRUE(back.cachedServers);
  EXPECT_TRUE(back.cachedServers->empty()) << "an empty list stays present";
  EXPECT_EQ(back.rejectedKeys->at(srv), std::vector<uint8_t>(32, 7));

  // The missing manual flag is refused and not taken as false.
  EXPECT_THROW(AccountSession::decode(R"({"token":"t","userID":1,"label":"l"})"), DecodeError);
  // Optional fields are read more loosely: null counts as absent, unknown keys are skipped and a
  // lower-case identifier is accepted, then written in upper case.
  auto lenient = AccountSession::decode(
      R"({"token":"t","userID":1,"label":"l","manual":false,"serverID":null,"extra":[],)"
      R"("subscriptionID":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"})");
  EXPECT_FALSE(lenient.serverID);
  EXPECT_NE(lenient.encode().find("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), std::string::npos);
}

TEST(Cooldowns, HoldsUntilDeadlineAndOnlyExtend) {
  SystemTime now = kNow;
  // The clock is a lambda over the local variable, so moving now forward is all it takes to let
  // time pass.
  AccountCooldowns c([&] { return now; });
  // Two addresses on the same host, to show that a hold belongs to the full address and not to the
  // portal.
  const std::string a = "https://portal.test/vpn/balance", b = "https://portal.test/vpn/other";
  c.check(a);
  c.record(a, 429, "rate", now + 30s);
  // The refusal repeats the recorded status, code and date, so the caller sees the same error
  // without sending a request.
  try {
    c.check(a);
    FAIL() << "held";
  } catch (const AccountIssue& e) {
    EXPECT_EQ(e.kind(), C::http);
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.portalCode(), "rate");
    EXPECT_EQ(e.retryDate(), now + 30s);
  }
  c.check(b);
  c.record(a, 503, std::nullopt, now + 10s);  // a shorter hold leaves the longer one
  EXPECT_THROW(c.check(a), AccountIssue);
  // At 20 s the shorter hold of 10 s would be over and the first one of 30 s is not. The 429 shows
  // that the later record replaced neither the deadline nor the status.
  now += 20s;
  try {
    c.check(a);
    FAIL() << "the longer hold lifted early";
  } catch (const AccountIssue& e) {
    EXPECT_EQ(e.status(), 429);
  }
  // Now 31 s have passed, one more than the hold. The check itself removes the entry, which is why
  // the size is read after it.
  now += 11s;
  c.check(a);
  EXPECT_EQ(c.size(), 0u) << "the expired hold is gone";
}

// Builds the whole chain on real files in a directory of its own for each test. The store stays
// reachable beside the vault, so tests can plant damaged data or an imported profile directly.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("nv-vault");
    dir = tmp->path / "secrets";
    secrets = std::make_shared<platform::FileSecretStore>(dir.string());
    store = std::make_shared<ProfileStore>(secrets, "group.app.neravel");
    vault = std::make_unique<DeviceAccountVault>(store);
  }
  void TearDown() override { tmp.reset(); }
  std::optional<testing::TempDir> tmp;
  std::filesystem::path dir;
  std::shared_ptr<platform::FileSecretStore> secrets;
  std::shared_ptr<ProfileStore> store;
  std::unique_ptr<DeviceAccountVault> vault;
};

// Profiles made here differ only in the token, which is what lets the fingerprints below tell one
// from another. The token is pasted in unescaped.
SavedProfile profile(const std::string& token) {
  std::string j = R"({"profile":{"origin":"","mtu":1280,"token":")" + token +
                  R"(","addresses":["10.0.0.2"]},"dial_address":"203.0.113.5:443","dns":["1.1.1.1"]})";
  return SavedProfile::validate(Bytes(j.begin(), j.end()));
}

TEST_F(VaultTest, SessionAndPaidProfilesRoundTrip) {
  // An empty store gives no session, without an exception; damaged data, tested further down,
  // throws.
  EXPECT_FALSE(vault->readSession());
  AccountSession s{"token", 5, "a@b.ru"};
  s.subscriptionID = UUID::random();
  vault->store(s);
  auto back = vault->readSession();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->subscriptionID, s.subscriptionID);

  // Scope texts hold slashes; none of them becomes a path.
  std::string scope = "5/../../escape/x";
  vault->savePaid(profile("one"), scope);
  // Saving again under the same scope replaces the profile, so the fingerprint must be that of the
  // second one.
  vault->savePaid(profile("two"), scope);
  EXPECT_EQ(vault->paid(scope)->keyFingerprint(), profile("two").keyFingerprint());
  // Walks everything below the directory, so a scope text used as a folder name would be found as
  // well as one used as a file name.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_EQ(e.path().string().find("escape"), std::string::npos) << e.path();
    if (e.is_regular_file()) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // The mask drops the file type bits from the mode; what is left must be read and write for
      // the owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
  }
  // Saved as a witness: it has to survive both kinds of clearing that follow.
  store->saveImported(profile("imported"));
  vault->clearPaid();
  EXPECT_TRUE(vault->readSession());
  EXPECT_FALSE(vault->paid(scope));
  // Stored again because clearPaid() has just removed it; without this the check after
  // clearAccount() would prove nothing.
  vault->savePaid(profile("one"), scope);
  vault->clearAccount();
  EXPECT_FALSE(vault->readSession());
  EXPECT_FALSE(vault->paid(scope));
  EXPECT_TRUE(vault->manual()) << "the imported profile stays";
  // Discarding a scope that has no profile must pass quietly.
  vault->discardPaid("never-stored");
}

TEST_F(VaultTest, DamagedSessionAndStorageFailures) {
  // Damage is reported as an error and not as a missing session, so the caller can tell the two
  // apart.
  std::string junk = "{not json";
  store->saveSession(Bytes(junk.begin(), junk.end()));
  EXPECT_THROW(vault->readSession(), DecodeError);

  auto mem = std::make_shared<platform::MemorySecretStore>();
  // The group name is checked when the store is used and not when it is made: the constructor
  // accepts both bad names, and reading or clearing then throws.
  ProfileStore bad(mem, "bad$group");
  EXPECT_THROW(bad.accountSession(), ProfileIssue);
  ProfileStore empty(mem, "");
  EXPECT_THROW(empty.clearPaid(), ProfileIssue);
  ProfileStore failing(mem, "g");
  // From here on the secret store refuses to work, and its failure has to arrive as a ProfileIssue
  // of the storage kind.
  mem->failing = true;
  try {
    failing.saveSession(Bytes{1});
    FAIL();
  } catch (const ProfileIssue& e) {
    EXPECT_EQ(e.kind(), ProfileIssue::Case::storage);
  }
}

TEST_F(VaultTest, DeviceSecretIsStable) {
  auto a = store->deviceSecret("direct-profile-wrap.v1");
  EXPECT_EQ(a.size(), 32u);
  // A separate store over the same directory holds nothing in memory from the first, so an equal
  // secret must have come from disk.
  ProfileStore other(std::make_shared<platform::FileSecretStore>(dir.string()), "group.app.neravel");
  EXPECT_EQ(other.deviceSecret("direct-profile-wrap.v1"), a) << "another process sees the same secret";
  // The name is part of what selects the secret, so another purpose gets different bytes.
  EXPECT_NE(store->deviceSecret("direct-journal-v1"), a);
}

TEST(SavedProfile, Validation) {
  // The document names no transport, so h2 is the default.
  EXPECT_EQ(profile("t").transport(), "h2");
  auto bad = [](const std::string& j) { return SavedProfile::validate(Bytes(j.begin(), j.end())); };
  // Two kinds of error are kept apart: text that is JSON but no usable profile gives ProfileIssue,
  // and text that is not JSON at all gives DecodeError.
  EXPECT_THROW(bad("[1]"), ProfileIssue);
  EXPECT_THROW(bad("nope"), DecodeError);
  EXPECT_THROW(bad(R"({"profile":{"origin":"","mtu":1280,"token":"","addresses":["a"]},"dial_address":"x","dns":["d"]})"),
               ProfileIssue);
  // The document says require_ech is false but carries a configuration list, and the list
  // prevails: the profile requires ECH.
  auto ech = bad(R"({"profile":{"origin":"","mtu":1280,"token":"t","addresses":["a"],"require_ech":false,)"
                 R"("ech_config_list":"AAA"},"dial_address":"x","dns":["d"]})");
  EXPECT_TRUE(ech.requireECH());
}

}  // namespace
}  // namespace nv::app
