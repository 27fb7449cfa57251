/*
 * Checks the selection rules with tables of inputs. The first two tests vary the identifier and
 * the name one at a time, while the last varies origin and dial address under an identifier and
 * name known to pass. Values that depend on the configuration are read from the settings, so the
 * tests follow a change there.
 */
#include "core/internal/autoselect/eligibility.hpp"

#include <gtest/gtest.h>

#include "core/internal/config/settings.hpp"

namespace nv::autoselect {
namespace {

// Well formed and neither nil nor excluded, so in the name and endpoint tables the identifier
// never causes a refusal.
const char* kID = "0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5b";

TEST(Eligible, Identifiers) {
  EXPECT_TRUE(Eligible(kID, "Server"));
  EXPECT_TRUE(Eligible("0B6C2F8E-1D3A-4E5F-9A7B-3C2D1E0F4A5B", "Server")) << "upper case";
  EXPECT_FALSE(Eligible("00000000-0000-0000-0000-000000000000", "Server"));
  auto excluded = config::settings().excludedServerID;
  EXPECT_FALSE(Eligible(excluded, "Server"));
  std::string upper = excluded;
  // std::toupper is undefined for negative values other than EOF, hence the cast to uint8_t.
  for (char& c : upper) c = char(std::toupper(uint8_t(c)));
  EXPECT_FALSE(Eligible(upper, "Server"));
  EXPECT_FALSE(Eligible("0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5g", "Server")) << "36 characters, no UUID";
  // A digit stands where the first hyphen belongs, at index 8; the length is still 36, so only the
  // position check can refuse it.
  EXPECT_FALSE(Eligible("0b6c2f8e11d3a-4e5f-9a7b-3c2d1e0f4a5b", "Server"));
  EXPECT_FALSE(Eligible("", "Server"));
}

TEST(Eligible, FrenchNamesAndFlag) {
  struct Case {
    const char* name;
    bool eligible;
  };
  // The accepted names mark the word boundary: in "Францияx" a Latin letter follows, and in "éfr"
  // a non-ASCII letter precedes, so neither holds a word of its own. The German flag shares the
  // first three bytes of each symbol with the French one, and must not match.
  const Case cases[] = {
      {"Paris FR", false},        {"fr", false},          {"FR1", false},
      {"France", false},          {"Server (france)", false}, {"ФРАНЦИЯ 2", false},
      {"Сервер во Франции", false}, {"Франция", false},   {"французский узел", false},
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 Paris", false}, {"x\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", false},
      {"Frankfurt", true},        {"Fresh", true},        {"Africa", true},
      {"Germany DE", true},       {"Францияx", true},     {"éfr", true},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Berlin", true},  {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Eligible(kID, c.name), c.eligible) << c.name;
}

// Sets just the two fields that Allowed reads.
core::Options opts(std::string origin, std::string dial) {
  core::Options o;
  o.Origin = std::move(origin);
  o.DialAddress = std::move(dial);
  return o;
}

TEST(Allowed, PublicLiteralEndpointsOnly) {
  auto s = config::settings();
  std::string french = s.frenchIP.str();
  struct Case {
    const char* what;
    std::string origin, dial;
    bool allowed;
  };
  // Each refused row departs from the "public" row in its origin or its dial address, so a failure
  // points at one rule. The mapped French address checks that unmapping happens before the
  // comparison, and the row with the trailing dot that an address is still recognised after the
  // dot is dropped.
  const Case cases[] = {
      {"public", "https://exit.example.net", "203.0.113.5:443", true},
      {"public IPv6", "https://exit.example.net/", "[2a0b:1::5]:443", true},
      {"private dial", "https://exit.example.net", "10.1.2.3:443", false},
      {"shared dial", "https://exit.example.net", "100.64.1.1:443", false},
      {"ula dial", "https://exit.example.net", "[fd00::1]:443", false},
      {"link-local dial", "https://exit.example.net", "[fe80::1]:443", false},
      {"loopback dial", "https://exit.example.net", "127.0.0.1:443", false},
      {"french dial", "https://exit.example.net", french + ":443", false},
      {"french mapped dial", "https://exit.example.net", "[::ffff:" + french + "]:443", false},
      {"port 0", "https://exit.example.net", "203.0.113.5:0", false},
      {"name dial", "https://exit.example.net", "exit.example.net:443", false},
      {"localhost. origin", "https://localhost.", "203.0.113.5:443", false},
      {"LOCALHOST origin", "https://LOCALHOST:8443", "203.0.113.5:443", false},
      {"private IP origin", "https://192.168.1.1", "203.0.113.5:443", false},
      {"private IPv6 origin", "https://[fd00::2]", "203.0.113.5:443", false},
      {"public IP origin with dot", "https://203.0.113.5.", "203.0.113.5:443", true},
      {"http origin", "http://exit.example.net", "203.0.113.5:443", false},
      {"origin with path", "https://exit.example.net/a", "203.0.113.5:443", false},
      {"origin with fragment", "https://exit.example.net#", "203.0.113.5:443", false},
      {"managed v1", "https://exit.example.net", s.managedV1(), false},
      {"managed v2 like any other", "https://" + s.managedV2(), s.managedV2(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(kID, "Server", opts(c.origin, c.dial)), c.allowed) << c.what;
  // Both calls use the endpoints of the "public" row, so the refusal can come only from the name
  // or the identifier.
  EXPECT_FALSE(Allowed(kID, "Paris FR", opts("https://exit.example.net", "203.0.113.5:443")));
  EXPECT_FALSE(Allowed("nope", "Server", opts("https://exit.example.net", "203.0.113.5:443")));
}

}  // namespace
}  // namespace nv::autoselect
