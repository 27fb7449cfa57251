/*
 * Runs Prepare on JSON documents built from one valid base profile and compares the error word,
 * the derived fields or the whole encoded request. Most cases change one thing in the base, so the
 * expected word can be put down to that change. The managed tests replace the shared settings for
 * their duration and follow an old profile through the upgrade, both in Prepare and in
 * parseLaunch.
 */
#include "core/internal/mobileprofile/prepare.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/internal/config/settings.hpp"
#include "core/net/pem_testdata.hpp"

namespace nv::mobileprofile {
namespace {
using nlohmann::ordered_json;

const char* kToken = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
const std::string kPEM(net::testdata::kCertA);

// Valid together with kPEM. It names a trust file, so a PEM must come with it, and it has only an
// IPv4 address, so an IPv6 resolver is refused unless a test adds an address.
ordered_json profile() {
  return {{"interface", "nv0"},          {"mtu", 1280},
          {"origin", "https://exit.example.net"}, {"token", kToken},
          {"trust_file", "ca.pem"},      {"dial_address", "203.0.113.5:443"},
          {"addresses", {"10.8.0.2"}}};
}

// The default PEM matches the trust_file of the base profile; tests that remove that member, or
// pass a bundle, must give an empty pem.
Result<LaunchRequest> prep(const ordered_json& doc, std::string_view pem = kPEM, std::string_view dial = "",
                           std::string_view dns = "") {
  return Prepare(doc.dump(), pem, dial, dns);
}

// Folds success and failure into one text, so that a table row can name either.
std::string word(const Result<LaunchRequest>& r) { return r ? "ok" : r.err->text; }

TEST(Prepare, PlainProfileBecomesLaunchRequest) {
  auto p = profile();
  p["addresses"] = {"10.8.0.2", "2001:db8::2"};
  auto r = prep(p);
  ASSERT_TRUE(r) << errorText(r.err);
  auto s = config::settings();
  // The comparison is byte for byte and so fixes the member order as well, which is why the
  // documents here are ordered_json.
  EXPECT_EQ(encodeLaunchRequest(r.value),
            R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.example.net","token":")" +
                std::string(kToken) +
                R"(","trust_file":"ca.pem","dial_address":"203.0.113.5:443","addresses":["10.8.0.2","2001:db8::2"]},)"
                R"("trust_pem":)" + ordered_json(kPEM).dump() +
                R"(,"dial_address":"203.0.113.5:443","dns":[")" + s.resolver4.str() + R"(",")" + s.resolver6.str() +
                R"("]})")
      << "both default resolvers, IPv4 first";
}

TEST(Prepare, BundleForm) {
  // The PEM travels inside the document, hence the empty argument in the calls that are not about
  // a second PEM.
  ordered_json bundle = {{"format", "neravel-client-v1"}, {"profile", profile()}, {"trust_pem", kPEM}};
  auto r = prep(bundle, "");
  ASSERT_TRUE(r) << errorText(r.err);
  EXPECT_EQ(r.value.TrustPEM, kPEM);
  EXPECT_EQ(word(prep(bundle, kPEM)), "profile") << "a bundle and a trust PEM argument";
  auto fourth = bundle;
  // A valid client member, but the fourth beside the three of the bundle, so the count alone
  // refuses it.
  fourth["mtu"] = 1280;
  EXPECT_EQ(word(prep(fourth, "")), "profile");
  auto format = bundle;
  format["format"] = "neravel-client-v2";
  EXPECT_EQ(word(prep(format, "")), "profile");
  auto notString = bundle;
  notString["trust_pem"] = 5;
  EXPECT_EQ(word(prep(notString, "")), "profile");
}

TEST(Prepare, Words) {
  struct Case {
    const char* what;
    ordered_json doc;
    std::string pem, dial, dns, want;
  };
  // Edits a fresh copy of the base: a null value removes the member, any other value sets or
  // replaces it.
  auto with = [](std::initializer_list<std::pair<const char*, ordered_json>> changes) {
    auto p = profile();
    for (auto& [k, v] : changes) {
      if (v.is_null()) p.erase(k);
      else p[k] = v;
    }
    return p;
  };
  // A default-constructed json value is null, which the helper above takes as a removal.
  const ordered_json none;
  std::string key(net::testdata::kKeyA);
  // Each row gives the document, the three texts beside it and the word expected. The order of
  // checks in Prepare matters here: "IP origin, no dial, h3" stops at the transport test with
  // "profile" before any address is derived, while "host origin, no dial address" passes that test
  // and fails later with "dial". "dns repeated counts once" has five pieces but four distinct
  // addresses, just within the limit; "five dns" has five distinct ones.
  const Case cases[] = {
      {"trust file without PEM", profile(), "", "", "", "trust"},
      {"PEM without trust file", with({{"trust_file", none}}), kPEM, "", "", "trust"},
      {"certificate and key", profile(), kPEM + key, "", "", "trust"},
      {"no trust at all: system roots", with({{"trust_file", none}}), "", "", "", "ok"},
      {"host origin, no dial address", with({{"dial_address", none}}), kPEM, "", "", "dial"},
      {"host origin, dial argument", with({{"dial_address", none}}), kPEM, "203.0.113.9:443", "", "ok"},
      {"dial argument equal", profile(), kPEM, "203.0.113.5:443", "", "ok"},
      {"dial argument different", profile(), kPEM, "203.0.113.6:443", "", "dial"},
      {"dial argument port 0", with({{"dial_address", none}}), kPEM, "203.0.113.9:0", "", "dial"},
      {"IP origin without port", with({{"dial_address", none}, {"origin", "https://203.0.113.7"}}), kPEM, "", "", "ok"},
      {"IP origin, no dial, h3", with({{"dial_address", none}, {"origin", "https://203.0.113.7"}, {"transport", "h3"}}), kPEM, "", "", "profile"},
      {"dns of commas", profile(), kPEM, "", ",,", "dns"},
      {"dns of another family", profile(), kPEM, "", "2606:4700::1", "dns"},
      {"dns repeated counts once", profile(), kPEM, "", "9.9.9.9, 9.9.9.9,9.9.9.10 9.9.9.11\n9.9.9.12", "ok"},
      {"five dns", profile(), kPEM, "", "9.9.9.9,9.9.9.10,9.9.9.11,9.9.9.12,9.9.9.13", "dns"},
      {"dns not an address", profile(), kPEM, "", "resolver", "dns"},
      {"dns loopback", profile(), kPEM, "", "127.0.0.1", "dns"},
      {"dns whitespace only", profile(), kPEM, "", " \n\t", "ok"},
      {"ech list as array", with({{"ech_config_list", {0, 6, 254, 13, 0, 2, 1, 2}}}), kPEM, "", "", "profile"},
      {"ech list as text", with({{"ech_config_list", "AAb+DQACAQI="}}), kPEM, "", "", "ok"},
      {"empty token", with({{"token", ""}}), kPEM, "", "", "profile"},
      {"member Origin", with({{"origin", none}, {"Origin", "https://exit.example.net"}}), kPEM, "", "", "profile"},
      {"unknown member", with({{"note", "x"}}), kPEM, "", "", "profile"},
      {"http origin", with({{"origin", "http://exit.example.net"}}), kPEM, "", "", "profile"},
      {"wrong type", with({{"mtu", "1280"}}), kPEM, "", "", "profile"},
      {"final check: no addresses", with({{"addresses", ordered_json::array()}}), kPEM, "", "", "profile"},
  };
  // The label is printed on failure, since the loop would otherwise not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(word(prep(c.doc, c.pem, c.dial, c.dns)), c.want) << c.what;

  // The table sees only the word, so the derived values are looked at here: an IP origin without a
  // port gets 443.
  auto ip = prep(with({{"dial_address", none}, {"origin", "https://203.0.113.7"}}));
  EXPECT_EQ(ip.value.DialAddress, "203.0.113.7:443");
  // The origin's own port wins over 443, the final "/" plays no part, and the IPv6 address keeps
  // its brackets.
  auto v6 = prep(with({{"dial_address", none}, {"origin", "https://[2001:db8::7]:8443/"}}));
  EXPECT_EQ(v6.value.DialAddress, "[2001:db8::7]:8443");
  auto sys = prep(with({{"trust_file", none}}), "");
  EXPECT_EQ(sys.value.TrustPEM, "");
  // Three pieces, of which two are equal, leave two resolvers.
  auto dns = prep(profile(), kPEM, "", "9.9.9.9, 9.9.9.9,9.9.9.10");
  EXPECT_EQ(dns.value.DNS.size(), 2u);
}

TEST(Prepare, Sizes) {
  std::string doc = profile().dump();
  // Spaces after the object keep the JSON valid while bringing the text to 1048577 bytes, one over
  // the limit; dropping one space lands exactly on it.
  std::string big = doc + std::string(kMaxDocument + 1 - doc.size(), ' ');
  EXPECT_EQ(word(Prepare(big, kPEM, "", "")), "profile");
  big.pop_back();
  EXPECT_EQ(word(Prepare(big, kPEM, "", "")), "ok") << "exactly 1 MiB is read";
  // Whitespace of an allowed length would select the default resolvers, so only the length can
  // cause this failure.
  EXPECT_EQ(word(Prepare(doc, kPEM, "", std::string(1025, ' '))), "profile");
  // One character over the limit gives "profile"; within the limit, a text that is no address
  // would give "dial".
  EXPECT_EQ(word(Prepare(doc, kPEM, std::string(257, '1'), "")), "profile");
  EXPECT_EQ(word(Prepare("", "", "", "")), "profile");
  EXPECT_EQ(encodePrepareError(ErrDNS), R"({"error":"dns"})");
}

// The settings outlive a single test, so TearDown must put the defaults back or later tests would
// see the managed address.
class ManagedPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = config::defaultSettings();
    s.managedAddress = *IPAddr::parse("198.51.100.20");
    // Comes from the same test data as the PEM that prep passes by default.
    s.managedCertDigest = std::string(net::testdata::kCertADigest);
    config::setSettings(s);
  }
  void TearDown() override { config::setSettings(config::defaultSettings()); }
};

TEST_F(ManagedPrepare, OldManagedProfileIsUpgradedAndParsesAsV2) {
  auto p = profile();
  // The origin uses the managed address set in SetUp with the old port 8443; the upgrade moves
  // both origin and dial address to 9443 and drops the final "/".
  p["origin"] = "https://198.51.100.20:8443/";
  p["dial_address"] = "198.51.100.20:8443";
  p["addresses"] = {"10.77.0.44"};
  auto r = prep(p);
  ASSERT_TRUE(r) << errorText(r.err);
  EXPECT_EQ(r.value.DialAddress, "198.51.100.20:9443");
  EXPECT_TRUE(r.value.Profile.DynamicAddress);
  EXPECT_EQ(r.value.Profile.Origin, "https://198.51.100.20:9443");

  // The request from Prepare is already in the new form, so it must parse with false here; the old
  // form below is read with true.
  auto launch = parseLaunch(encodeLaunchRequest(r.value), false, false);
  ASSERT_TRUE(launch);
  EXPECT_TRUE(launch.value.launch.options.DynamicAddress);
  EXPECT_EQ(launch.value.launch.options.DialAddress, "198.51.100.20:9443");

  // A stored request of the old form is upgraded when it is read.
  LaunchRequest old = r.value;
  // Cleared first so that nothing of the upgraded profile remains under the decoded old one. The
  // PEM and the resolvers stay as Prepare left them.
  old.Profile = {};
  ASSERT_TRUE(config::decodeClient(p.dump(), old.Profile, true));
  old.DialAddress = "198.51.100.20:8443";
  // Both the profile and the outer dial address hold 8443 at this point, so 9443 in the result can
  // only come from the upgrade during the parse.
  auto read = parseLaunch(encodeLaunchRequest(old), true, false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value.launch.options.DialAddress, "198.51.100.20:9443");
  EXPECT_EQ(read.value.launch.options.Origin, "https://198.51.100.20:9443");
}

}  // namespace
}  // namespace nv::mobileprofile
