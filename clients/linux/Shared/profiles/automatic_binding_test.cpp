// The automatic binding: its exact JSON, the country rule, the match against the profile about
// to start (through the real engine) and the check against the stored account session.
#include "clients/linux/Shared/profiles/automatic_binding.hpp"

#include <gtest/gtest.h>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/profiles/options_testing.hpp"
#include "core/net/crypto.hpp"

namespace nv::app {
namespace {

// SHA-256 of the text in the vector type the binding stores, giving tests a repeatable
// fingerprint.
std::vector<uint8_t> digest(std::string_view s) {
  auto d = net::sha256({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return {d.begin(), d.end()};
}

// The result of parse is dereferenced unchecked, so s must be a valid identifier.
UUID uuid(const char* s) { return *UUID::parse(s); }

TEST(AutomaticBinding, WritesOneExactTextAndReadsItBack) {
  AutomaticBinding b{uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "Франкфурт 2", digest("token-1"), 7, false};
  // In a raw literal the backslash stands for itself, so the expected text really contains "\/"
  // for each slash of the base64. The two literals join into one string.
  const std::string text =
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"Франкфурт 2",)"
      R"("fingerprint":"PwiqzhIu4jaEMsHKI6BJvGQLr78A\/fM6UkKfOLoS2\/k=","index":7,"hasReserve":false})";
  EXPECT_EQ(b.encode(), text);
  EXPECT_EQ(b.json(), std::vector<uint8_t>(text.begin(), text.end()));

  std::string lower = text;
  // The opening {"id":" is 7 characters long and an identifier 36, so exactly the identifier is
  // replaced. The result must equal the binding that was written in upper case.
  lower.replace(7, 36, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(AutomaticBinding::decode(lower), b);
  // Several allowances at once: keys in another order, an unknown key, an empty name and
  // fingerprint, and 4294967295, the largest index that fits.
  EXPECT_EQ(AutomaticBinding::decode(R"({"hasReserve":true,"index":4294967295,"extra":[1],)"
                                     R"("fingerprint":"","name":"","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"),
            (AutomaticBinding{b.id, "", {}, 4294967295u, true}));
}

TEST(AutomaticBinding, ReaderIsStrict) {
  // Three valid members shared by the first rows, so that index or hasReserve is the only thing
  // wrong there. The rows that need a bad identifier or fingerprint, or no object at all, are
  // written out whole.
  const std::string base = R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","fingerprint":"AAEC")";
  for (const std::string& json : {
           "{" + base + R"(,"index":7})",                              // no hasReserve
           "{" + base + R"(,"index":7,"hasReserve":null})",            // null is no value
           "{" + base + R"(,"hasReserve":false})",                     // no index
           "{" + base + R"(,"index":-1,"hasReserve":false})",          // not a UInt32
           "{" + base + R"(,"index":4294967296,"hasReserve":false})",  // too large
           "{" + base + R"(,"index":7,"hasReserve":"false"})",         // a text, not a boolean
           std::string(R"({"id":"E621E1F8","name":"n","fingerprint":"AAEC","index":7,"hasReserve":false})"),
           std::string(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","fingerprint":"AA\nEC",)"
                       R"("index":7,"hasReserve":false})"),
           std::string("[]"),
       }) {
    EXPECT_THROW(AutomaticBinding::decode(json), DecodeError) << json;
  }
}

TEST(AutomaticBinding, CountryRule) {
  // Only white space at the ends is dropped and the rest must match in full, so a space inside, a
  // longer name or a trailing NUL makes the code another one. The NUL row gives its length
  // explicitly, since the literal would otherwise stop at the NUL.
  struct Row {
    std::optional<std::string> code;
    bool french;
  } rows[] = {
      {" fr\n", true},
      {"Fr", true},
      {"fra", true},
      {"\tFRA\r\n", true},
      {"\u00A0FR\u2028", true},  // no-break space and line separator are white space too
      {"\u2003fr\u2028", true},
      {"\u3000Fra\u0085", true},
      {"FR\u200B", false},      // a zero-width space is not white space
      {"\uFF26\uFF32", false},  // full-width letters
      {"F\u00A0R", false},
      {"F R", false},
      {"FRANCE", false},
      {"FX", false},
      {"", false},
      {"\u00A0", false},
      {std::string("FR\0", 3), false},
      {std::nullopt, false},
  };
  for (const auto& r : rows) EXPECT_EQ(AutomaticBinding::isFrench(r.code), r.french) << r.code.value_or("(none)");
}

class BindingMatch : public ::testing::Test {
 protected:
  // Must stay declared before binding, whose initializer reads this profile's key fingerprint;
  // members are initialized in order of declaration.
  SavedProfile profile = test::profile();
  AutomaticBinding binding{
      uuid(test::kServer), test::kName, {profile.keyFingerprint().begin(), profile.keyFingerprint().end()}, 3, true};
  // User, subscription and server, joined by slashes. matches() looks only at the last part, so
  // the first two can be arbitrary here.
  std::string scope = "42/5f1b0c8e-2a3d-4e6f-8b9a-0c1d2e3f4a5b/" + std::string(test::kServer);
};

TEST_F(BindingMatch, AllStepsThroughTheEngine) {
  EXPECT_TRUE(binding.matches(profile, scope));

  // Swaps the last 36 characters, the server's identifier, for the same one in upper case, leaving
  // the slash in place.
  std::string upper = scope.substr(0, scope.size() - 36) + uuid(test::kServer).upper();
  EXPECT_FALSE(binding.matches(profile, upper)) << "the scope names the server in lower case";
  EXPECT_FALSE(binding.matches(profile, std::string(test::kServer))) << "no '/' before the identifier";
  EXPECT_FALSE(binding.matches(test::profile("7c2e8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"), scope)) << "another key";

  // Cut at the NUL, the name would be one the engine allows: false here shows the engine was
  // never asked.
  auto withNul = binding;
  // The length of 10 counts the NUL and keeps the " FR" behind it.
  withNul.name = std::string("Server\0 FR", 10);
  EXPECT_FALSE(withNul.matches(profile, scope));

  auto refused = binding;
  // Scope and key still match, so only the engine's answer can turn this false.
  refused.name = "Paris FR";
  EXPECT_FALSE(refused.matches(profile, scope)) << "the engine refuses the server";
}

// Sessions as the vault writes them, changed one member at a time.
class BindingAuthorized : public ::testing::Test {
 protected:
  // Upper case in the session and lower case in the scope: the comparison works because the
  // identifier is parsed and written again.
  static constexpr const char* kSub = "5F1B0C8E-2A3D-4E6F-8B9A-0C1D2E3F4A5B";
  // Name and identifier repeat those of server() below. The fingerprint is a plain digest, since
  // authorized() takes no profile.
  AutomaticBinding binding{uuid(test::kServer), "Frankfurt", digest("token-1"), 3, false};
  std::string scope = "42/" + uuid(kSub).lower() + "/" + std::string(test::kServer);

  // Builds a new object on every call, so a row's change cannot reach the next one. Token, label
  // and email are there although the check does not read them, which shows that extra members do
  // no harm.
  Json session() const {
    return Json{
        {"token", "secret"},
        {"userID", 42},
        {"label", "user@example.net"},
        {"subscriptionID", kSub},
        {"manual", false},
        {"cachedAccount", {{"main_user_id", 42}, {"email", "user@example.net"}, {"balance", 150}}},
        {"cachedServers",
         Json::array(
             {server(),
              {{"id", "0B6C2F8E-0000-4E5F-9A7B-3C2D1E0F4A5B"}, {"name", "Other"}, {"protocol", "Neravel-Connect"}}})},
        {"rejectedKeys", Json::object()}};
  }
  // The entry the binding refers to. It stands first in cachedServers, so the rows reach it as
  // index 0, and one row adds it again to make a duplicate.
  Json server() const {
    return {{"id", uuid(test::kServer).upper()},
            {"name", "Frankfurt"},
            {"protocol", "Neravel-Connect"},
            {"countryCode", "DE"}};
  }
  static std::vector<uint8_t> bytes(const Json& j) {
    std::string s = j.dump();
    return {s.begin(), s.end()};
  }
};

TEST_F(BindingAuthorized, EveryStepThatCanRefuse) {
  using Change = std::function<void(Json&)>;
  // The base64 of digest("token-1"), here with a plain slash. It has to stay equal to the
  // binding's fingerprint: otherwise the row with the rejected key would no longer be refused, and
  // the one for another server would prove nothing.
  std::string fp = "PwiqzhIu4jaEMsHKI6BJvGQLr78A/fM6UkKfOLoS2/k=";  // the binding's fingerprint
  // The rows expected to pass come first and show which members may be absent or differ. Each
  // later row breaks one condition of an otherwise valid session, so a wrong result points at a
  // single check.
  struct Row {
    const char* what;
    Change change;
    bool authorized;
  } rows[] = {
      {"as stored", [](Json&) {}, true},
      {"no cached account", [](Json& j) { j.erase("cachedAccount"); }, true},
      {"a rejected key with other bytes", [&](Json& j) { j["rejectedKeys"][uuid(test::kServer).upper()] = "AAECAw=="; },
       true},
      {"a rejected key of another server",
       [&](Json& j) { j["rejectedKeys"]["0B6C2F8E-0000-4E5F-9A7B-3C2D1E0F4A5B"] = fp; }, true},
      {"subscription not denied, eligible, no country",
       [](Json& j) {
         // Spells out the values that absence stands for: not denied and eligible. With the
         // country removed as well, the session must still pass.
         j["subscriptionDenied"] = false;
         j["cachedServers"][0]["autoEligible"] = true;
         j["cachedServers"][0].erase("countryCode");
       },
       true},
      {"identifiers in lower case",
       [](Json& j) {
         j["subscriptionID"] = uuid(kSub).lower();
         j["cachedServers"][0]["id"] = std::string(test::kServer);
       },
       true},
      {"no cached servers", [](Json& j) { j.erase("cachedServers"); }, false},
      {"no subscription", [](Json& j) { j.erase("subscriptionID"); }, false},
      {"a server without protocol", [](Json& j) { j["cachedServers"][1].erase("protocol"); }, false},
      {"another user",
       [](Json& j) {
         // Both numbers change together. With only userID changed, the account would belong to
         // someone else and could cause the refusal too; this way the scope alone decides.
         j["userID"] = 43;
         j["cachedAccount"]["main_user_id"] = 43;
       },
       false},
      {"another subscription", [](Json& j) { j["subscriptionID"] = "5F1B0C8E-2A3D-4E6F-8B9A-000000000000"; }, false},
      {"manual", [](Json& j) { j["manual"] = true; }, false},
      {"fixed server", [](Json& j) { j["serverID"] = uuid(test::kServer).upper(); }, false},
      {"subscription denied", [](Json& j) { j["subscriptionDenied"] = true; }, false},
      {"the key was rejected", [&](Json& j) { j["rejectedKeys"][uuid(test::kServer).upper()] = fp; }, false},
      {"balance 0", [](Json& j) { j["cachedAccount"]["balance"] = 0; }, false},
      {"account of another user", [](Json& j) { j["cachedAccount"]["main_user_id"] = 7; }, false},
      {"two servers with the id", [this](Json& j) { j["cachedServers"].push_back(server()); }, false},
      {"the server is gone", [](Json& j) { j["cachedServers"].erase(0); }, false},
      {"another name", [](Json& j) { j["cachedServers"][0]["name"] = "Frankfurt 2"; }, false},
      {"another protocol", [](Json& j) { j["cachedServers"][0]["protocol"] = "WireGuard"; }, false},
      {"not eligible", [](Json& j) { j["cachedServers"][0]["autoEligible"] = false; }, false},
      {"France", [](Json& j) { j["cachedServers"][0]["countryCode"] = "fra"; }, false},
  };
  for (const auto& r : rows) {
    // The change is applied to the JSON before it becomes bytes, so every row also goes through
    // the parser.
    Json j = session();
    r.change(j);
    EXPECT_EQ(binding.authorized(bytes(j), scope), r.authorized) << r.what;
  }
  EXPECT_FALSE(binding.authorized(std::nullopt, scope)) << "no session";
  // Unreadable bytes must come back as false; an escaping DecodeError would fail the test.
  EXPECT_FALSE(binding.authorized(std::vector<uint8_t>{'{'}, scope)) << "not JSON";
  EXPECT_FALSE(binding.authorized(bytes(session()), scope + " ")) << "the scope must match exactly";
}

}  // namespace
}  // namespace nv::app
