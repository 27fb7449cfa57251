#include "core/internal/enrollment/fetch.hpp"

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "core/net/pem_testdata.hpp"

namespace nv::enrollment {
namespace {

std::string goodToken() { return base64::encodeURL(std::vector<uint8_t>(32, 0xfb)); }

TEST(EnrollmentInput, URLs) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://enroll.test/v1/device", true},
      {"https://enroll.test/", true},
      {"HTTPS://enroll.test:8443/p", true},
      {"https://enroll.test", false},  // no path
      {"https://enroll.test/p?x=1", false},
      {"https://enroll.test/p?", false},
      {"https://enroll.test/p#frag", false},
      {"https://enroll.test/p#", false},
      {"https://user@enroll.test/p", false},
      {"https://user:pw@enroll.test/p", false},
      {"http://enroll.test/p", false},
      {"https:///p", false},
      {"enroll.test/p", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validURL(c.url), c.ok) << c.url;
}

TEST(EnrollmentInput, Tokens) {
  std::string t = goodToken();
  ASSERT_EQ(t.size(), 43u);
  EXPECT_NE(t.find_first_of("-_"), std::string::npos);
  EXPECT_TRUE(validToken(t));
  EXPECT_FALSE(validToken(t + "="));                                         // padded
  EXPECT_FALSE(validToken(base64::encode(std::vector<uint8_t>(32, 0xfb))));  // standard alphabet, "+/" and "="
  std::string std43 = t;
  for (char& c : std43) c = c == '-' ? '+' : c == '_' ? '/' : c;
  EXPECT_FALSE(validToken(std43));
  EXPECT_FALSE(validToken(base64::encodeURL(std::vector<uint8_t>(31, 1))));
  EXPECT_FALSE(validToken(base64::encodeURL(std::vector<uint8_t>(33, 1))));
  EXPECT_FALSE(validToken(t.substr(0, 21) + "\n" + t.substr(21)));
  EXPECT_FALSE(validToken(""));
}

TEST(EnrollmentInput, TrustPEM) {
  std::string ca(net::testdata::kCertA);
  EXPECT_TRUE(validTrust(ca));
  EXPECT_TRUE(validTrust("\n  " + ca + "\n" + ca + "  \n"));
  EXPECT_FALSE(validTrust(""));
  EXPECT_FALSE(validTrust(" \n"));
  EXPECT_FALSE(validTrust(ca + "\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(validTrust("junk\n" + ca));
}

TEST(EnrollmentInput, RefusedBeforeAnyConnection) {
  // Port 9 on loopback: a connection attempt would fail as a transport failure, not -3.
  std::string ca(net::testdata::kCertA);
  EXPECT_EQ(FetchBlocking(nullptr, "https://127.0.0.1:9", ca, goodToken()).code, kBadInput);
  EXPECT_EQ(FetchBlocking(nullptr, "https://127.0.0.1:9/e", "", goodToken()).code, kBadInput);
  EXPECT_EQ(FetchBlocking(nullptr, "https://127.0.0.1:9/e", ca, goodToken() + "=").code, kBadInput);
  auto r = FetchBlocking(nullptr, "https://127.0.0.1:9/e", ca, goodToken());
  EXPECT_EQ(r.code, kTransportFailure);
  EXPECT_EQ(r.retryAfter, 0);
}

TEST(EnrollmentRetryAfter, Values) {
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {{"120", 120}, {" 7\t", 7}, {"+5", 5}, {"0", 60}, {"-3", 60}, {"", 60}, {"1.5", 60},
               {"Wed, 21 Oct 2026 07:28:00 GMT", 60}, {"99999999999999999999", 60}, {"12a", 60}};
  for (const auto& c : cases) EXPECT_EQ(retryAfterSeconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace nv::enrollment
