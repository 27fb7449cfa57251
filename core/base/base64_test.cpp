/*
 * Checks both alphabets against known vectors, a round trip over all 256 byte values, and lists of
 * malformed text that must yield no value.
 */
#include "core/base/base64.hpp"

#include <gtest/gtest.h>

namespace nv::base64 {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, StandardRoundTrip) {
  const char* vectors[][2] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    EXPECT_EQ(encode(b(v[0])), v[1]);
    EXPECT_EQ(decode(v[1]), b(v[0]));
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  EXPECT_EQ(decode(encode(all)), all);
}

TEST(Base64, StandardDecodingRules) {
  EXPECT_EQ(decode("Zm9v\r\nYmFy"), b("foobar"));
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v=", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v YmFy"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

TEST(Base64, URLStrict) {
  // 0xfb repeated gives the 6-bit groups 62, 63, 47 and 59, so the key uses the two values on
  // which the alphabets differ. Its 256 bits need 43 characters (256 / 6, rounded up).
  Bytes key(32, 0xfb);
  std::string t = encodeURL(key);
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(decodeURLStrict(t), key);
  EXPECT_EQ(decodeURLStrict("Zm8"), b("fo"));
  for (const char* bad : {"Zm8=", "Zm+v", "Zm/v", "Zm9", "Z", "Zm9\n"}) {
    EXPECT_FALSE(decodeURLStrict(bad)) << bad;  // "Zm9" leaves non-zero spare bits
  }
}

}  // namespace
}  // namespace nv::base64
