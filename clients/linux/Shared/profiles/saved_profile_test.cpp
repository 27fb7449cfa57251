// Validation of launch requests through the real engine, and what the engine's preparation
// and upgrade calls give the application.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "clients/linux/Shared/profiles/profiles_testing.hpp"
#include "core/net/crypto.hpp"

namespace nv::app {
namespace {

using namespace testing;
using Json = nlohmann::json;
using C = ProfileIssue::Case;

// Runs while static objects are set up, before any test starts. The engine reads these variables
// on its first use, so setting them inside one test could come too late if another test had
// already called it.
const bool kManaged = (useTestManagedServer(), true);

// The outcome of validation, as text: the profile's fields, the issue case, or "reader".
std::string outcome(const Bytes& b, std::function<std::string(const SavedProfile&)> show) {
  try {
    return show(SavedProfile(b));
  } catch (const ProfileIssue& e) {
    return "issue " + std::to_string(int(e.kind()));
  } catch (const DecodeError&) {
    return "reader";
  }
}

// Built the same way as the text in outcome(), so the table does not depend on the numeric value
// of the case.
const std::string kInvalid = "issue " + std::to_string(int(C::invalid));

TEST(SavedProfile, ValidationTable) {
  // Every call edits its own fresh copy of a valid request, so a row differs from a good one only
  // by its edit.
  auto with = [](std::function<void(Json&)> edit) {
    Json j = launch();
    edit(j);
    return doc(j);
  };
  auto transport = [](const SavedProfile& p) { return p.transport(); };
  auto ech = [](const SavedProfile& p) { return std::string(p.requireECH() ? "ech" : "no ech"); };
  // Taking element 0 needs no check here, because validation refuses empty address and DNS lists.
  auto fields = [](const SavedProfile& p) {
    return p.origin() + "|" + p.dialAddress() + "|" + std::to_string(p.mtu()) + "|" + p.addresses()[0] + "|" +
           p.dnsServers()[0];
  };
  // Some refused numbers fail for different reasons: 1280.5 is not whole, 1e300 is whole but
  // beyond 2^63, and 18446744073709551615 is 2^64-1, which parses as unsigned but exceeds the
  // signed maximum. That last row is written as raw text so that the exact digits reach the
  // parser. The rows wanting "reader" fail in the JSON parser, before any field is looked at.
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<std::string(const SavedProfile&)> show;
    std::string want;
  } cases[] = {
      {"no transport", doc(launch()), transport, "h2"},
      {"empty transport", with([](Json& j) { j["profile"]["transport"] = ""; }), transport, "h2"},
      {"transport not a text", with([](Json& j) { j["profile"]["transport"] = 3; }), transport, "h2"},
      {"transport h3", with([](Json& j) { j["profile"]["transport"] = "h3"; }), transport, "h3"},
      {"require_ech false with a list",
       with([](Json& j) { j["profile"]["require_ech"] = false, j["profile"]["ech_config_list"] = "AAYAAQACAAE="; }), ech,
       "ech"},
      {"require_ech true", with([](Json& j) { j["profile"]["require_ech"] = true; }), ech, "ech"},
      {"require_ech not a boolean", with([](Json& j) { j["profile"]["require_ech"] = "true"; }), ech, "no ech"},
      {"empty list", with([](Json& j) { j["profile"]["ech_config_list"] = ""; }), ech, "no ech"},
      {"list not a text", with([](Json& j) { j["profile"]["ech_config_list"] = Json::array({1}); }), ech, "no ech"},
      {"fields", doc(launch()), fields, "https://exit.example.net|203.0.113.5:443|1280|10.8.0.2|1.1.1.1"},
      {"empty origin passes", with([](Json& j) { j["profile"]["origin"] = ""; }), fields,
       "|203.0.113.5:443|1280|10.8.0.2|1.1.1.1"},
      {"mtu written as 1400.0", with([](Json& j) { j["profile"]["mtu"] = 1400.0; }), fields,
       "https://exit.example.net|203.0.113.5:443|1400|10.8.0.2|1.1.1.1"},
      {"mtu out of any range is kept", with([](Json& j) { j["profile"]["mtu"] = -7; }), fields,
       "https://exit.example.net|203.0.113.5:443|-7|10.8.0.2|1.1.1.1"},
      {"empty token", with([](Json& j) { j["profile"]["token"] = ""; }), fields, kInvalid},
      {"no token", with([](Json& j) { j["profile"].erase("token"); }), fields, kInvalid},
      {"empty dns", with([](Json& j) { j["dns"] = Json::array(); }), fields, kInvalid},
      {"no dns", with([](Json& j) { j.erase("dns"); }), fields, kInvalid},
      {"dns not texts", with([](Json& j) { j["dns"] = {1}; }), fields, kInvalid},
      {"empty addresses", with([](Json& j) { j["profile"]["addresses"] = Json::array(); }), fields, kInvalid},
      {"missing dial_address", with([](Json& j) { j.erase("dial_address"); }), fields, kInvalid},
      {"empty dial_address", with([](Json& j) { j["dial_address"] = ""; }), fields, kInvalid},
      {"origin not a text", with([](Json& j) { j["profile"]["origin"] = nullptr; }), fields, kInvalid},
      {"mtu 1280.5", with([](Json& j) { j["profile"]["mtu"] = 1280.5; }), fields, kInvalid},
      {"mtu 1e300", with([](Json& j) { j["profile"]["mtu"] = 1e300; }), fields, kInvalid},
      {"mtu as text", with([](Json& j) { j["profile"]["mtu"] = "1280"; }), fields, kInvalid},
      {"mtu above 64 bits", bytes(R"({"profile":{"origin":"","mtu":18446744073709551615,"token":"t","addresses":["a"]},)"
                                  R"("dial_address":"d","dns":["s"]})"),
       fields, kInvalid},
      {"profile not an object", with([](Json& j) { j["profile"] = "x"; }), fields, kInvalid},
      {"top-level array", bytes("[" + launch().dump() + "]"), fields, kInvalid},
      {"not JSON", bytes("{\"profile\":"), fields, "reader"},
      {"not UTF-8", bytes("\xff\xfe{}"), fields, "reader"},
      {"empty", Bytes{}, fields, "reader"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes, c.show), c.want) << c.name;
}

TEST(SavedProfile, FingerprintIsTheTokensDigestAlone) {
  // Dial address, MTU and resolvers all differ while the token stays, so equal fingerprints show
  // that none of them enters the digest.
  Json other = launch();
  other["dial_address"] = "198.51.100.9:8443";
  other["profile"]["mtu"] = 1500;
  other["dns"] = {"9.9.9.9", "8.8.8.8"};
  SavedProfile a(doc(launch())), b(doc(other));
  EXPECT_EQ(a.keyFingerprint(), b.keyFingerprint());
  EXPECT_EQ(a.keyFingerprint(), net::sha256(bytes(kToken)));
  other["profile"]["token"] = std::string(kToken) + "x";
  EXPECT_NE(SavedProfile(doc(other)).keyFingerprint(), a.keyFingerprint());
  // The bytes are compared and not the parsed values, so even a harmless reformatting of the
  // request would fail here.
  EXPECT_EQ(a.envelope(), doc(launch())) << "nothing applies: the bytes stay as they were";
}

TEST(SavedProfile, ManagedRequestIsUpgradedFirst) {
  Json old = launch();
  // The old form of a managed endpoint: the address the engine was given for these tests, port
  // 8443 and a trailing slash. The trust PEM below belongs to it, being the certificate whose
  // digest useTestManagedServer sets.
  old["profile"]["origin"] = std::string("https://") + kManagedAddress + ":8443/";
  old["profile"]["addresses"] = {"10.77.0.9"};
  old["trust_pem"] = kPEM;
  old["dial_address"] = std::string(kManagedAddress) + ":8443";
  // The engine is asked directly first, so the envelope can be compared with its exact text. The
  // result is copied before NVFree releases it.
  char* up = NVUpgradeManaged(old.dump().c_str());
  ASSERT_NE(up, nullptr);
  std::string upgraded(up);
  NVFree(up);

  SavedProfile p(doc(old));
  EXPECT_EQ(str(p.envelope()), upgraded);
  // The port moves from 8443 to 9443 in both fields, and the origin also loses its trailing slash.
  EXPECT_EQ(p.dialAddress(), std::string(kManagedAddress) + ":9443");
  EXPECT_EQ(p.origin(), std::string("https://") + kManagedAddress + ":9443");
  // Once upgraded, reading it again changes nothing.
  EXPECT_EQ(SavedProfile(p.envelope()).envelope(), p.envelope());
}

TEST(ProfileIssue, TenCasesWithTheirMessages) {
  const std::pair<C, std::string> messages[] = {
      {C::unreadable, "Не удалось прочитать выбранный файл. Допустимый размер — до 1 МиБ."},
      {C::invalid, "Ядро отклонило параметры клиентского профиля Neravel VPN."},
      {C::certificate, "Выберите PEM-сертификат, выданный вместе с этим профилем."},
      {C::endpoint, "Укажите числовой адрес первого узла с портом."},
      {C::dns, "Укажите от одного до четырёх DNS-серверов подходящего семейства."},
      {C::storage, "Не удалось открыть защищённое хранилище профиля. Проверьте доступ приложения к связке ключей."},
      {C::missing, "Сначала импортируйте профиль."},
      {C::busy, "Сначала отключите VPN и дождитесь завершения операции."},
      {C::systemVPN, "Система не разрешила запустить VPN. Проверьте разрешение VPN и подпись расширения."},
      {C::accountRequired, "Откройте Neravel VPN, чтобы проверить баланс и подключиться."},
  };
  // This has to stop the test on a mismatch, because the loop indexes allCases by the length of
  // the table.
  ASSERT_EQ(std::size(ProfileIssue::allCases), std::size(messages));
  std::set<size_t> hashes;
  for (size_t i = 0; i < std::size(messages); ++i) {
    // Compared by position, so reordering allCases fails the test even if no case is added or
    // lost.
    EXPECT_EQ(ProfileIssue::allCases[i], messages[i].first);
    EXPECT_EQ(ProfileIssue(messages[i].first).errorDescription(), messages[i].second);
    hashes.insert(std::hash<ProfileIssue>()(ProfileIssue(messages[i].first)));
  }
  // As many distinct hashes as cases means that no two collide. A hash is not bound to promise
  // that in general, but this test asks it of these ten.
  EXPECT_EQ(hashes.size(), std::size(messages));
  EXPECT_EQ(ProfileIssue(C::dns), ProfileIssue(C::dns));
  EXPECT_FALSE(ProfileIssue(C::dns) == ProfileIssue(C::busy));
}

// The engine's preparation as the application calls it: a text every time, never null, and
// either a launch request or one of four words.
std::string reply(const std::string& document, const std::string& pem, const std::string& dial,
                  const std::string& dns) {
  // The engine's text belongs to the caller, so it is copied into s and released before anything
  // is parsed.
  char* r = NVPrepare(document.c_str(), pem.c_str(), dial.c_str(), dns.c_str());
  if (!r) return "(null)";
  std::string s(r);
  NVFree(r);
  // With exceptions turned off, a text that is not JSON gives a discarded value, which is no
  // object. The raw text is then returned and appears in the failure message.
  auto j = Json::parse(s, nullptr, false);
  if (j.is_object() && j.contains("error")) return "error " + j["error"].get<std::string>();
  return j.is_object() && j.contains("profile") ? "launch" : s;
}

TEST(EngineServices, PrepareAnswersWithALaunchRequestOrOneOfFourWords) {
  std::string pem(kPEM), profile = client().dump();
  // The size must not be below the length of s, or the unsigned subtraction wraps around. Trailing
  // spaces are plain whitespace after a JSON document, so they change its size and not its
  // meaning.
  auto padded = [](std::string s, size_t size) { return s + std::string(size - s.size(), ' '); };
  // Newlines after the certificate bring the PEM to exactly 1,048,576 bytes, the largest size that
  // is taken; the next row adds one more.
  std::string pemPadded = std::string(kPEM) + std::string(1'048'576 - kPEM.size(), '\n');
  // The rows on both sides of a limit show which check answered. A dial text of 256 bytes is
  // within the limit and is refused for its content with "dial", while 257 bytes is over it and
  // gives "profile". DNS text differs: padded to 1024 bytes it is accepted, and at 1025 it too
  // gives "profile".
  struct Case {
    const char* name;
    std::string document, pem, dial, dns, want;
  } cases[] = {
      {"prepared", profile, pem, "", "", "launch"},
      {"document of 1 MiB", padded(profile, 1'048'576), pem, "", "", "launch"},
      {"document one byte more", padded(profile, 1'048'577), pem, "", "", "error profile"},
      {"PEM of 1 MiB", profile, pemPadded, "", "", "launch"},
      {"PEM one byte more", profile, pemPadded + "\n", "", "", "error profile"},
      {"dial of 256 bytes is read", profile, pem, padded("203.0.113.5:443", 256), "", "error dial"},
      {"dial of 257 bytes", profile, pem, padded("203.0.113.5:443", 257), "", "error profile"},
      {"dns of 1024 bytes", profile, pem, "", padded("9.9.9.9", 1024), "launch"},
      {"dns of 1025 bytes", profile, pem, "", padded("9.9.9.9", 1025), "error profile"},
      {"four resolvers", profile, pem, "", "9.9.9.9,9.9.9.10,9.9.9.11,9.9.9.12", "launch"},
      {"five resolvers", profile, pem, "", "9.9.9.9,9.9.9.10,9.9.9.11,9.9.9.12,9.9.9.13", "error dns"},
      {"no PEM for a trust file", profile, "", "", "", "error trust"},
      {"another dial address", profile, pem, "203.0.113.6:443", "", "error dial"},
      {"empty document", "", "", "", "", "error profile"},
      {"not JSON", "{", pem, "", "", "error profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.document, c.pem, c.dial, c.dns), c.want) << c.name;
  // Four null arguments must still give a text to release, so a caller can pass the result on
  // without a null check.
  char* r = NVPrepare(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  NVFree(r);
}

TEST(EngineServices, UpgradeGivesNothingWhenNothingApplies) {
  // These cover a valid request that is not for the managed server, a text that is not JSON, an
  // empty text and JSON that is no object. Each gives null, which the SavedProfile constructor
  // takes as a sign to keep the original bytes.
  for (std::string text : {launch().dump(), std::string("not json"), std::string(), std::string("[]")})
    EXPECT_EQ(NVUpgradeManaged(text.c_str()), nullptr) << text;
  EXPECT_EQ(NVUpgradeManaged(nullptr), nullptr);
}

// The resolvers that inspection proposes are the ones the engine picks for an empty DNS text.
TEST(EngineServices, ProposedResolversAreTheEnginesDefaults) {
  // The last row lists the IPv6 address first, yet the IPv4 resolver is proposed first, so the
  // order follows the family and not the list of addresses.
  struct Case {
    std::vector<std::string> addresses;
    std::string proposed;
  } cases[] = {
      {{"10.8.0.2"}, "1.1.1.1"},
      {{"2001:db8:8::2"}, "2606:4700:4700::1111"},
      {{"2001:db8:8::2", "10.8.0.2"}, "1.1.1.1, 2606:4700:4700::1111"},
  };
  for (const auto& c : cases) {
    Json profile = client();
    profile["addresses"] = c.addresses;
    auto draft = ProfileStore::inspect(doc(profile));
    EXPECT_EQ(draft.defaultDNS, c.proposed);
    // The empty dial and DNS texts leave both choices to the engine. What it picks is joined with
    // ", " below, the same form as defaultDNS, so the two texts can be compared directly.
    auto prepared = ProfileStore::prepare(draft, "", bytes(kPEM), "");
    std::string chosen;
    for (const auto& s : prepared.dnsServers()) chosen += (chosen.empty() ? "" : ", ") + s;
    EXPECT_EQ(chosen, c.proposed);
  }
}

}  // namespace
}  // namespace nv::app
