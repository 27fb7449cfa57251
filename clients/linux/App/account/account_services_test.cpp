// What the controller and the tunnel side lean on of the account client: eligibility through
// the engine itself, scope texts, and the session exactly as the vault stores it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "clients/linux/App/account/records.hpp"
#include "clients/linux/App/account/session.hpp"
#include "clients/linux/App/account/vault.hpp"
#include "core/cmd/neravel/neravel.h"
#include "tests/support/certificate_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {

// Both identifiers are written in upper case, the form the stored JSON further down must show,
// while scope texts turn them to lower case. The results of parse are dereferenced before any test
// starts, so both literals have to be well formed.
const UUID kServer = *UUID::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const UUID kSubscription = *UUID::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

// Builds a candidate whose identifier and protocol pass, so that a row differs only in name and
// country. The last field, autoEligible, stays absent, which by itself does not refuse a server,
// as the plain row shows.
PaidServer server(std::string name, std::optional<std::string> country = std::nullopt) {
  return PaidServer{kServer, std::move(name), kNeravelConnect, std::move(country), std::nullopt};
}

// Rows the application's own steps pass, so that the engine's rule decides.
TEST(PaidServerEngine, EligibleAsksTheEngine) {
  // The letters fr count only as a word of their own: "Africa Fresh" has them twice with further
  // letters attached and passes, while in "fr2" the digit ends the word and the server is refused.
  // The nil identifier row is built by hand because the helper fills in kServer.
  struct Case {
    const char* name;
    PaidServer server;
    bool eligible;
  } cases[] = {
      {"plain", server("Frankfurt"), true},
      {"a country code the app passes", server("Amsterdam", "DE"), true},
      {"fr inside a word", server("Africa Fresh"), true},
      {"fr as a word", server("Paris FR"), false},
      {"fr before a digit", server("fr2"), false},
      {"Russian word", server("Франция 2"), false},
      {"French flag", server("Paris \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"), false},
      {"nil identifier",
       PaidServer{UUID(), "Frankfurt", kNeravelConnect, std::nullopt, std::nullopt}, false},
  };
  // EXPECT lets the loop go on after a failure, so one run names all the rows that disagree.
  for (const auto& c : cases) EXPECT_EQ(c.server.eligible(), c.eligible) << c.name;
}

// One set of certificates serves the whole suite. Its CA text goes to the engine in prepared(),
// which turns an origin and a dial address into the profile that allows() receives.
class PaidServerAllows : public ::testing::Test {
 protected:
  // The directory is a function-local static, so it outlasts this call and is still there when the
  // tests run; an ordinary local would end on return.
  static void SetUpTestSuite() {
    static testing::TempDir dir("nv-allows");
    pki_ = new testing::CertificateFiles(testing::CertificateFiles::make(dir.path.string(), {"exit.example.net"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
  }
  // A profile document prepared by the engine, then validated as the vault stores it.
  static SavedProfile prepared(const std::string& origin, const std::string& dial) {
    // The origin and the dial address are pasted in without escaping, so a row may not hold a
    // quote or a backslash in either of them.
    std::string doc = R"({"interface":"nv0","mtu":1280,"origin":")" + origin +
                      R"(","token":"3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e","trust_file":"ca.pem","dial_address":")" +
                      dial + R"(","addresses":["10.8.0.2"]})";
    // The engine hands back a C string that has to be returned through NVFree. It is copied into
    // launch first, since the pointer is dead afterwards, and a null result becomes an empty text
    // instead of being read.
    char* out = NVPrepare(doc.c_str(), pki_->caPEM.c_str(), "", "");
    std::string launch = out ? out : "";
    NVFree(out);
    // An ASSERT cannot stand here because the function returns a value. The engine's reply is
    // printed, so a failed preparation can be told from a refusal by allows().
    EXPECT_EQ(launch.find("\"error\""), std::string::npos) << launch;
    return SavedProfile::validate(Bytes(launch.begin(), launch.end()));
  }
  static testing::CertificateFiles* pki_;
};
testing::CertificateFiles* PaidServerAllows::pki_;

TEST_F(PaidServerAllows, AllowsAsksTheEngineWithTheStoredProfile) {
  // The name and the rest of this server pass, so the catalogue's own false is the one reason left
  // for refusing it.
  PaidServer refused = server("Frankfurt");
  refused.autoEligible = false;
  struct Case {
    const char* name;
    PaidServer server;
    std::string origin, dial;
    bool allowed;
  } cases[] = {
      {"public endpoint", server("Frankfurt"), "https://exit.example.net", "203.0.113.5:443", true},
      {"private dial address", server("Frankfurt"), "https://exit.example.net", "10.0.0.5:443", false},
      {"shared address space", server("Frankfurt"), "https://exit.example.net", "100.64.1.1:443", false},
      {"localhost origin", server("Frankfurt"), "https://localhost", "203.0.113.5:443", false},
      {"not eligible by the catalogue", refused, "https://exit.example.net", "203.0.113.5:443", false},
      {"not eligible by the engine", server("Paris FR"), "https://exit.example.net", "203.0.113.5:443", false},
  };
  // The profile is prepared afresh for the row, so the endpoint being judged is the one inside the
  // validated document and not a value handed over separately.
  for (const auto& c : cases) EXPECT_EQ(c.server.allows(prepared(c.origin, c.dial)), c.allowed) << c.name;
}

TEST(AccountScope, LowerCaseIdentifiersAfterTheUserNumber) {
  // The parts are user, subscription, server. The number is printed as it is, with its minus sign
  // for -7 and as a plain 0 for zero, and identifiers in upper or mixed case end in the same
  // lower-case text.
  struct Case {
    int64_t user;
    const char* subscription;
    const char* server;
    const char* scope;
  } cases[] = {
      {42, "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
       "42/3f2504e0-4f89-11d3-9a0c-0305e82c3301/6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {-7, "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "6Ba7B810-9dAd-11D1-80b4-00C04fD430c8",
       "-7/3f2504e0-4f89-11d3-9a0c-0305e82c3301/6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {0, "00000000-0000-0000-0000-0000000000AA", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
       "0/00000000-0000-0000-0000-0000000000aa/ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const auto& c : cases) {
    AccountSession s{"t", c.user, "l"};
    auto sub = *UUID::parse(c.subscription), srv = *UUID::parse(c.server);
    // The arguments are server then subscription, while the text has the subscription first. Both
    // have the same type, so swapping them would compile and give a different scope.
    EXPECT_EQ(s.scope(srv, sub), c.scope);
    // The overload without arguments needs both identifiers in the session. It returns an
    // optional, and an empty one compares unequal to the expected text, so a missing scope fails
    // the check too.
    s.subscriptionID = sub;
    s.serverID = srv;
    EXPECT_EQ(s.scope(), c.scope) << "the fixed server's scope is the same text";
  }
}

// The one stored form, which the tunnel side's own reader reads as well.
TEST(AccountSessionJSON, ExactlyAsTheVaultWritesIt) {
  // The store is shared with the vault, which lets the test read the raw bytes beside it instead
  // of trusting the vault's own reader.
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  auto store = std::make_shared<ProfileStore>(secrets, "group.test");
  DeviceAccountVault vault(store);
  // This identifier sorts before kServer. It is put second in both collections below to show that
  // the server list keeps its order while the map of rejected keys is written sorted.
  const UUID other = *UUID::parse("11111111-2222-4333-8444-555555555555");
  AccountSession s{"tok", 42, "Telegram 42"};
  s.subscriptionID = kSubscription;
  s.serverID = kServer;
  s.subscriptionDenied = false;
  s.catalogWarningAcknowledged = true;
  s.audience = "https://my.neravel.app|";
  s.cachedAccount = SiteAccount{42, std::nullopt, 300};
  s.cachedServers = std::vector<PaidServer>{PaidServer{kServer, "Москва", kNeravelConnect, "RU", true},
                                            PaidServer{other, "B", "other", std::nullopt, std::nullopt}};
  // Bytes of 0xFB encode to "+/v7", which shows the standard base64 alphabet and not the URL one.
  // 32 bytes end in a single "=", while the three bytes 1, 2, 3 fill one group exactly and give
  // "AQID".
  s.rejectedKeys = std::map<UUID, std::vector<uint8_t>>{{kServer, std::vector<uint8_t>(32, 0xFB)},
                                                        {other, std::vector<uint8_t>{1, 2, 3}}};
  vault.store(s);
  auto bytes = store->accountSession();
  ASSERT_TRUE(bytes);
  const std::string stored(bytes->begin(), bytes->end());
  // The comparison is byte for byte: keys are sorted, absent values are left out, false is still
  // written, identifiers are in upper case, and slashes and Cyrillic stay unescaped. Changing any
  // of these changes the stored form.
  EXPECT_EQ(stored,
            R"({"audience":"https://my.neravel.app|","cachedAccount":{"balance":300,"main_user_id":42},)"
            R"("cachedServers":[{"autoEligible":true,"countryCode":"RU","id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",)"
            R"("name":"Москва","protocol":"Neravel-Connect"},)"
            R"({"id":"11111111-2222-4333-8444-555555555555","name":"B","protocol":"other"}],)"
            R"("catalogWarningAcknowledged":true,"label":"Telegram 42","manual":false,)"
            R"("rejectedKeys":{"11111111-2222-4333-8444-555555555555":"AQID",)"
            R"("6BA7B810-9DAD-11D1-80B4-00C04FD430C8":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s="},)"
            R"("serverID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","subscriptionDenied":false,)"
            R"("subscriptionID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","token":"tok","userID":42})");

  auto back = vault.readSession();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->encode(), stored) << "reading and writing again changes nothing";
  EXPECT_EQ(back->rejectedKeys->at(kServer), std::vector<uint8_t>(32, 0xFB));

  // Identifiers in either case, a null key and an empty map; other shapes of the map do not read.
  struct Case {
    // The entries count matters only for rows that read. "AQI" is refused because three characters
    // do not fill a base64 group of four and carry no padding.
    const char* name;
    std::string rejected;
    bool reads;
    size_t entries;
  } cases[] = {
      {"lower-case identifier", R"({"6ba7b810-9dad-11d1-80b4-00c04fd430c8":"AQID"})", true, 1},
      {"empty", "{}", true, 0},
      {"alternating array", R"(["6BA7B810-9DAD-11D1-80B4-00C04FD430C8","AQID"])", false, 0},
      {"not an identifier", R"({"6BA7B810":"AQID"})", false, 0},
      {"not base64", R"({"6BA7B810-9DAD-11D1-80B4-00C04FD430C8":"AQI"})", false, 0},
      {"not text", R"({"6BA7B810-9DAD-11D1-80B4-00C04FD430C8":[1,2,3]})", false, 0},
  };
  for (const auto& c : cases) {
    // The other required fields are all present and well formed, so a DecodeError can only come
    // from the rejected keys.
    std::string text = R"({"token":"t","userID":1,"label":"l","manual":false,"rejectedKeys":)" + c.rejected + "}";
    if (!c.reads) {
      EXPECT_THROW(AccountSession::decode(text), DecodeError) << c.name;
      continue;
    }
    auto read = AccountSession::decode(text);
    // An empty map and an absent one are different states, so {} has to come back as a present map
    // of size 0.
    ASSERT_TRUE(read.rejectedKeys) << c.name << ": a present map stays present";
    EXPECT_EQ(read.rejectedKeys->size(), c.entries) << c.name;
  }
  // A null value reads as absent, unlike the empty map above.
  auto none = AccountSession::decode(R"({"token":"t","userID":1,"label":"l","manual":false,"rejectedKeys":null})");
  EXPECT_FALSE(none.rejectedKeys);
}

}  // namespace
}  // namespace nv::app
