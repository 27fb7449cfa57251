/*
 * Tests profile decoding, profile writing and the managed endpoint upgrade. The decoding tests
 * feed JSON text in and compare fields or the complete written text. The upgrade tests start from
 * one profile that meets every condition and change a single thing at a time, so a refusal points
 * at the condition under test. They depend on process settings that the fixture installs before
 * each test and resets afterwards.
 */
#include "core/internal/config/client.hpp"

#include <gtest/gtest.h>

#include "core/internal/config/settings.hpp"
#include "core/net/pem_testdata.hpp"

namespace nv::config {
namespace {

std::string write(const Client& c) {
  JsonWriter w;
  writeClient(w, c);
  return w.take();
}

TEST(Client, DecodesAndWritesInDeclarationOrder) {
  Client c;
  // Names come in mixed case and shuffled order, yet the text written below follows the fixed
  // order. The null dynamic_address stays false and is therefore not written.
  ASSERT_TRUE(decodeClient(R"({"ADDRESSES":["2001:db8::1",""],"token":"t<>","mtu":1280,"interface":"nv0",
    "ech_config_list":"AAYBAgME","dynamic_address":null,"require_ech":true,"trust_file":"ca.pem"})", c, true));
  EXPECT_EQ(c.MTU, 1280);
  ASSERT_EQ(c.Addresses.size(), 2u);
  EXPECT_FALSE(c.Addresses[1].valid()) << "an empty address text reads as the invalid address";
  EXPECT_EQ(write(c),
            R"({"interface":"nv0","mtu":1280,"require_ech":true,"ech_config_list":"AAYBAgME","origin":"",)"
            R"("token":"t\u003c\u003e","trust_file":"ca.pem","addresses":["2001:db8::1",""]})");

  Client bytes;
  ASSERT_TRUE(decodeClient(R"({"ech_config_list":[0,6,255]})", bytes, true)) << "byte arrays are read too";
  EXPECT_EQ(bytes.ECHConfigList, (std::vector<uint8_t>{0, 6, 255}));
  Client empty;
  ASSERT_TRUE(decodeClient(R"({"ech_config_list":""})", empty, true));
  EXPECT_TRUE(empty.ECHConfigList.has_value()) << "an empty list is still present";
  // Decodes into the record that already holds an empty list, so this shows null removing a
  // present value.
  ASSERT_TRUE(decodeClient(R"({"ech_config_list":null})", empty, true));
  EXPECT_FALSE(empty.ECHConfigList.has_value()) << "null leaves it absent";
}

TEST(Client, DecodeRefusals) {
  // Each text has one fault, such as a fraction, a number beyond 64 bits, a leading zero in an
  // address, unpadded base64, a byte above 255 or, since strict is on, an unknown member.
  for (std::string_view bad : {R"({"mtu":1280.0})", R"({"mtu":"1280"})", R"({"mtu":99999999999999999999})",
                               R"({"addresses":["10.0.0.01"]})", R"({"addresses":"10.0.0.1"})",
                               R"({"ech_config_list":"AAY"})", R"({"ech_config_list":[256]})",
                               R"({"require_ech":1})", R"({"origin":5})", "[]", R"({"note":1})"}) {
    Client c;
    EXPECT_FALSE(decodeClient(bad, c, true)) << bad;
  }
  Client lenient;
  // Without strict the unknown note is skipped. Both spellings of mtu reach the same field, so
  // 1400 is stored and then replaced by 1300.
  EXPECT_TRUE(decodeClient(R"({"note":1,"MTU":1400,"mtu":1300})", lenient, false));
  EXPECT_EQ(lenient.MTU, 1300) << "the later duplicate wins";
}

// Installs settings whose address and certificate digest match the test data.
class Managed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = defaultSettings();
    s.managedAddress = *IPAddr::parse("198.51.100.20");
    s.managedCertDigest = std::string(net::testdata::kCertADigest);
    setSettings(s);
  }
  // Settings outlive a single test, so the defaults are restored to keep later tests independent.
  void TearDown() override { setSettings(defaultSettings()); }

  // Meets every upgrade condition, with a trailing slash on the origin to exercise its removal.
  static Client old() {
    Client c;
    c.Interface = "nv0";
    c.MTU = 1280;
    c.Origin = "https://198.51.100.20:8443/";
    c.Token = "tok";
    c.Addresses = {*IPAddr::parse("10.77.1.9")};
    return c;
  }
  // The leading line and the extra newline check that text before the certificate and whitespace
  // after it are tolerated.
  const std::string pem = "intro\n" + std::string(net::testdata::kCertA) + "\n";
};

TEST_F(Managed, UpgradesTheOldProfileOnce) {
  Client c = old();
  ASSERT_TRUE(c.UpgradeManagedEndpoint("198.51.100.20:8443", pem));
  EXPECT_TRUE(c.DynamicAddress);
  EXPECT_EQ(c.DialAddress, "198.51.100.20:9443");
  EXPECT_EQ(c.Origin, "https://198.51.100.20:9443");
  EXPECT_EQ(c.Token, "tok");
  // Refused because the first call made the profile dynamic; the next line shows that the new
  // address does not help either.
  EXPECT_FALSE(c.UpgradeManagedEndpoint("198.51.100.20:8443", pem)) << "idempotent";
  EXPECT_FALSE(c.UpgradeManagedEndpoint("198.51.100.20:9443", pem));
}

TEST_F(Managed, OnlyExactlyTheOldProfileQualifies) {
  struct Case {
    const char* what;
    void (*change)(Client&);
  };
  const Case cases[] = {
      {"other origin port", [](Client& c) { c.Origin = "https://198.51.100.20:9443"; }},
      {"longer path", [](Client& c) { c.Origin = "https://198.51.100.20:8443/v1"; }},
      {"two addresses", [](Client& c) { c.Addresses.push_back(*IPAddr::parse("10.77.1.10")); }},
      {"address outside the block", [](Client& c) { c.Addresses = {*IPAddr::parse("10.77.2.1")}; }},
      {"own dial address elsewhere", [](Client& c) { c.DialAddress = "198.51.100.21:8443"; }},
      {"already dynamic", [](Client& c) { c.DynamicAddress = true; }},
  };
  // Every case gets a fresh profile, so changes do not add up.
  for (const auto& k : cases) {
    Client c = old();
    k.change(c);
    EXPECT_FALSE(c.UpgradeManagedEndpoint("198.51.100.20:8443", pem)) << k.what;
  }
  Client withOwnDial = old();
  // An own dial address is allowed when it equals the old endpoint, and the origin also matches
  // without its slash.
  withOwnDial.DialAddress = "198.51.100.20:8443";
  withOwnDial.Origin = "https://198.51.100.20:8443";
  EXPECT_TRUE(withOwnDial.UpgradeManagedEndpoint("198.51.100.20:8443", pem));

  Client c = old();
  // The refusals from here on reuse one record, which works because a refused upgrade modifies
  // nothing.
  EXPECT_FALSE(c.UpgradeManagedEndpoint("198.51.100.20:8444", pem));
  std::string two = pem + std::string(net::testdata::kCertB);
  EXPECT_FALSE(c.UpgradeManagedEndpoint("198.51.100.20:8443", two)) << "a second certificate";
  EXPECT_FALSE(c.UpgradeManagedEndpoint("198.51.100.20:8443", std::string(net::testdata::kCertB)));
  EXPECT_FALSE(c.UpgradeManagedEndpoint("198.51.100.20:8443", std::string(net::testdata::kKeyA)));
}

}  // namespace
}  // namespace nv::config
