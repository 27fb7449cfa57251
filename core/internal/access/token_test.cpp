/*
 * Tests both token forms with one valid sample each and variations that break a single rule, so a
 * failure points to the rule that was lost.
 */
#include "core/internal/access/token.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/base/base64.hpp"

namespace nv::access {
namespace {

TEST(Token, UUIDForm) {
  EXPECT_TRUE(ValidToken("3f2b8c1e-9d4a-4b7e-8c21-0a1b2c3d4e5f"));
  EXPECT_TRUE(ValidUUIDToken("3f2b8c1e-9d4a-4b7e-bc21-0a1b2c3d4e5f"));
  // The sample with the misplaced dash still has 36 characters, so the position test has to refuse
  // it, not the length test.
  for (const char* bad : {"3F2B8C1E-9D4A-4B7E-8C21-0A1B2C3D4E5F",   // upper case
                          "3f2b8c1e-9d4a-1b7e-8c21-0a1b2c3d4e5f",   // version 1
                          "3f2b8c1e-9d4a-5b7e-8c21-0a1b2c3d4e5f",   // version 5
                          "3f2b8c1e-9d4a-4b7e-cc21-0a1b2c3d4e5f",   // variant c
                          "3f2b8c1e-9d4a-4b7e-7c21-0a1b2c3d4e5f",   // variant 7
                          "3f2b8c1e9d4a-4b7e-8c21-0a1b2c3d4e5f0",   // dash misplaced
                          "3f2b8c1e-9d4a-4b7e-8c21-0a1b2c3d4e5"}) {  // short
    EXPECT_FALSE(ValidToken(bad)) << bad;
  }
}

TEST(Token, LegacyForm) {
  std::string good = base64::encodeURL(std::vector<uint8_t>(32, 0xfb));
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(ValidLegacyToken(good));
  EXPECT_TRUE(ValidToken(good));
  std::string plus = good, slash = good, bits = good;
  // Both characters belong to the standard base64 alphabet and keep the length at 43, which leaves
  // the refusal to the URL-safe decoder.
  plus[3] = '+';
  slash[3] = '/';
  bits.back() = 'B';  // leaves a non-zero bit over
  EXPECT_FALSE(ValidLegacyToken(plus));
  EXPECT_FALSE(ValidLegacyToken(slash));
  EXPECT_FALSE(ValidLegacyToken(bits));
  EXPECT_FALSE(ValidLegacyToken(good + "="));
  EXPECT_FALSE(ValidLegacyToken(good.substr(0, 42)));
  EXPECT_FALSE(ValidToken(""));
}

}  // namespace
}  // namespace nv::access
