// Preparation, the managed-endpoint upgrade, eligibility and starts from real launch requests,
// through libneravel.so only.
#include "core/cmd/neravel/neravel.h"

#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/cmd/neravel/test_launch.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace tl = nv::testlaunch;
using nv::net::testdata::kCertA;
using nv::net::testdata::kCertB;

// The library reads its built-in values on first use: make the test certificate the managed
// server's before any call.
const bool kManagedIsTest = [] {
  ::setenv("NERAVEL_MANAGED_ADDRESS", "198.51.100.20", 1);
  ::setenv("NERAVEL_MANAGED_CERT_SHA256", std::string(nv::net::testdata::kCertADigest).c_str(), 1);
  // The constant exists for its initialiser, which runs before main and so ahead of the test
  // bodies.
  return true;
}();

// Owns one text returned by the library and gives it back through NVFree at the end of its scope.
// Do not copy one: both copies would free the same pointer. A temporary works too, since str()
// copies the characters before the destructor runs.
struct Text {
  char* p;
  explicit Text(char* s) : p(s) {}
  ~Text() { NVFree(p); }
  std::string str() const { return p ? p : "(null)"; }
};

// One temporary folder serves the whole process, and one engine holds a state folder at a time, so
// a test must stop its engine before the next start here.
std::string dir() {
  static const nv::testing::TempDir root("nv-capi-profiles");
  return root.path.string();
}

std::string profile(std::string_view origin = "https://exit.example.net", std::string_view dial = "203.0.113.5:443",
                    std::string_view address = "10.8.0.2", std::string_view trustFile = "ca.pem") {
  std::string p = R"({"interface":"nv0","mtu":1280,"origin":")" + std::string(origin) + R"(","token":")" +
                  std::string(tl::kToken) + R"(",)";
  // The field brings its own trailing comma, so the JSON stays valid when an empty trustFile
  // leaves it out.
  if (!trustFile.empty()) p += R"("trust_file":")" + std::string(trustFile) + R"(",)";
  return p + R"("dial_address":")" + std::string(dial) + R"(","addresses":[")" + std::string(address) + R"("]})";
}

// A launch request on port 8443 of the managed address set above. With kCertA the certificate
// matches the configured digest; with kCertB only the certificate is wrong.
std::string oldManaged(std::string_view pem = kCertA) {
  return R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://198.51.100.20:8443/","token":")" +
         std::string(tl::kToken) + R"(","addresses":["10.77.0.9"]},"trust_pem":)" + tl::jsonText(pem) +
         R"(,"dial_address":"198.51.100.20:8443"})";
}

TEST(CPrepare, LaunchRequestOrErrorWord) {
  EXPECT_EQ(Text(NVPrepare(nullptr, nullptr, nullptr, nullptr)).str(), R"({"error":"profile"})");
  EXPECT_EQ(Text(NVPrepare("", "", "", "")).str(), R"({"error":"profile"})");
  std::string pem(kCertA);
  EXPECT_EQ(Text(NVPrepare(profile().c_str(), "", "", "")).str(), R"({"error":"trust"})");
  // The dial argument ends in .6 while the profile says .5; with an empty argument the same
  // profile is accepted below.
  EXPECT_EQ(Text(NVPrepare(profile().c_str(), pem.c_str(), "203.0.113.6:443", "")).str(), R"({"error":"dial"})");
  EXPECT_EQ(Text(NVPrepare(profile().c_str(), pem.c_str(), "", "2001:db8::53")).str(), R"({"error":"dns"})");
  // The padding alone is 1 MiB plus one byte. Trailing spaces are valid JSON, so the size is what
  // gets refused.
  std::string big = profile() + std::string(1048577, ' ');
  EXPECT_EQ(Text(NVPrepare(big.c_str(), pem.c_str(), "", "")).str(), R"({"error":"profile"})");

  Text prepared(NVPrepare(profile().c_str(), pem.c_str(), "", "9.9.9.9"));
  // Comparing the whole text pins the key order too. The outer dial_address comes from the
  // profile, because the dial argument was empty.
  EXPECT_EQ(prepared.str(),
            R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.example.net","token":")" +
                std::string(tl::kToken) +
                R"(","trust_file":"ca.pem","dial_address":"203.0.113.5:443","addresses":["10.8.0.2"]},"trust_pem":)" +
                tl::jsonText(pem) + R"(,"dial_address":"203.0.113.5:443","dns":["9.9.9.9"]})");
  uint64_t h = NVStart(prepared.p, 1, dir().c_str());
  EXPECT_NE(h, 0u) << "a prepared request starts an engine";
  // Stopping first releases the folder's lease, which the automatic start below needs.
  NVStop(h);
  uint64_t a = NVStartAutomatic(prepared.p, 1, dir().c_str(), tl::kServerID, "Server", 1000);
  EXPECT_NE(a, 0u);
  NVStop(a);

  // A bundle carries its own certificate, so the other three arguments may be null.
  std::string bundle = R"({"format":"neravel-client-v1","profile":)" + profile() + R"(,"trust_pem":)" + tl::jsonText(pem) + "}";
  Text fromBundle(NVPrepare(bundle.c_str(), nullptr, nullptr, nullptr));
  EXPECT_EQ(fromBundle.str().rfind(R"({"profile":{"interface":"nv0")", 0), 0u) << fromBundle.str();
}

TEST(CUpgrade, OnlyOldManagedRequestsAreRewritten) {
  // Null means there is nothing to rewrite, and unreadable input gives the same answer, so a
  // caller keeps its own text in both cases.
  EXPECT_EQ(NVUpgradeManaged(tl::request().c_str()), nullptr);
  EXPECT_EQ(NVUpgradeManaged(nullptr), nullptr);
  EXPECT_EQ(NVUpgradeManaged("not json"), nullptr);
  EXPECT_EQ(NVUpgradeManaged(oldManaged(kCertB).c_str()), nullptr) << "another certificate";

  std::string old = oldManaged();
  // Inserted just before the closing brace, as an extra top-level member that the rewritten text
  // must not contain.
  old.insert(old.size() - 1, R"(,"note":"kept out")");
  Text up(NVUpgradeManaged(old.c_str()));
  ASSERT_NE(up.p, nullptr);
  // Port 8443 becomes 9443 in the origin and in both dial addresses, the origin loses its trailing
  // slash, and dynamic_address is added.
  EXPECT_EQ(up.str(), R"({"profile":{"interface":"nv0","mtu":1280,"dynamic_address":true,)"
                      R"("origin":"https://198.51.100.20:9443","token":")" + std::string(tl::kToken) +
                          R"(","dial_address":"198.51.100.20:9443","addresses":["10.77.0.9"]},"trust_pem":)" +
                          tl::jsonText(kCertA) + R"(,"dial_address":"198.51.100.20:9443"})");
  EXPECT_EQ(NVUpgradeManaged(up.p), nullptr) << "already upgraded";
  uint64_t h = NVStart(up.p, 1, dir().c_str());
  EXPECT_NE(h, 0u);
  NVStop(h);

  // A profile prepared for the old endpoint comes out upgraded.
  std::string doc = R"({"interface":"nv0","mtu":1280,"origin":"https://198.51.100.20:8443","token":")" +
                    std::string(tl::kToken) + R"(","trust_file":"ca.pem","addresses":["10.77.1.1"]})";
  Text prepared(NVPrepare(doc.c_str(), std::string(kCertA).c_str(), "", ""));
  // The match includes the dns key that follows, so it can only be the outer dial_address; the one
  // inside the profile is followed by addresses.
  EXPECT_NE(prepared.str().find(R"("dial_address":"198.51.100.20:9443","dns":[)"), std::string::npos) << prepared.str();
}

TEST(CEligibility, EligibleAndAllowed) {
  EXPECT_EQ(NVAutoEligible(nullptr, nullptr), 0);
  EXPECT_EQ(NVAutoAllowed("a", "b", nullptr), 0);
  EXPECT_EQ(NVAutoEligible(tl::kServerID, "Server"), 1);
  EXPECT_EQ(NVAutoEligible("00000000-0000-0000-0000-000000000000", "Server"), 0);
  EXPECT_EQ(NVAutoEligible(tl::kServerID, "Франция 1"), 0);
  EXPECT_EQ(NVAutoEligible(tl::kServerID, "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"), 0);
  // Frankfurt passes although it begins with Fr, while "Paris FR" and "Lyon fr" are refused below:
  // the two letters count as a separate word, in either case.
  EXPECT_EQ(NVAutoEligible(tl::kServerID, "Frankfurt"), 1);

  EXPECT_EQ(NVAutoAllowed(tl::kServerID, "Server", tl::request().c_str()), 1);
  // Only the dial address differs from the accepted request above, and it is a private one.
  EXPECT_EQ(NVAutoAllowed(tl::kServerID, "Server", tl::request("10.0.0.7:443").c_str()), 0);
  EXPECT_EQ(NVAutoAllowed(tl::kServerID, "Server", tl::request("203.0.113.5:443", 1280, "").c_str()), 0)
      << "no system roots for automatic use";
  EXPECT_EQ(NVAutoAllowed(tl::kServerID, "Paris FR", tl::request().c_str()), 0);
  // On the old managed endpoint: refused unless the request is upgraded on reading.
  EXPECT_EQ(NVAutoAllowed(tl::kServerID, "Server", oldManaged(kCertB).c_str()), 0);
  // Differs from the refused request above only in its certificate, which lets it be moved to port
  // 9443 before the check.
  EXPECT_EQ(NVAutoAllowed(tl::kServerID, "Server", oldManaged().c_str()), 1);
}

TEST(CStart, AutomaticStartsOnlyAllowedServers) {
  // 1 and 30000 are the two ends of the accepted window; 0 and 30001 are refused.
  uint64_t ok = NVStartAutomatic(tl::request().c_str(), 1, dir().c_str(), tl::kServerID, "Server", 1);
  EXPECT_NE(ok, 0u);
  NVStop(ok);
  uint64_t wide = NVStartAutomatic(tl::request().c_str(), 1, dir().c_str(), tl::kServerID, "Server", 30000);
  EXPECT_NE(wide, 0u);
  NVStop(wide);
  // Refused starts return 0 and leave nothing to stop. The route is checked before the lease is
  // opened, so the folder stays free for the next start.
  EXPECT_EQ(NVStartAutomatic(tl::request("10.1.2.3:443").c_str(), 1, dir().c_str(), tl::kServerID, "Server", 1000), 0u);
  EXPECT_EQ(NVStartAutomatic(tl::request().c_str(), 1, dir().c_str(), tl::kServerID, "Lyon fr", 1000), 0u);
  EXPECT_EQ(NVStartAutomatic(tl::request().c_str(), 1, dir().c_str(), "id", "Server", 1000), 0u);
  EXPECT_EQ(NVStartAutomatic(oldManaged(kCertB).c_str(), 1, dir().c_str(), tl::kServerID, "Server", 1000), 0u);

  // A manual start carries no route, so the engine skips the eligibility check that refused this
  // same address above.
  uint64_t manual = NVStart(tl::request("10.1.2.3:443").c_str(), 1, dir().c_str());
  EXPECT_NE(manual, 0u) << "a manual start of the same request is fine";
  NVStop(manual);
  EXPECT_EQ(NVStart(R"({"profile":{"mtu":1280}})", 1, dir().c_str()), 0u);
}

}  // namespace
