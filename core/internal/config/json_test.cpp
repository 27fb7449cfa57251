/*
 * Runs the JSON reader over literal texts and compares what comes back; the cases share no state.
 * Whole documents go through single, object texts through objectMembers, and scalar texts straight
 * to the typed readers. Refusal is an empty optional, so EXPECT_FALSE on those calls asks whether
 * a value was returned, not whether it is zero or false.
 */
#include "core/internal/config/json.hpp"

#include <gtest/gtest.h>

namespace nv::config::json {
namespace {

TEST(Json, SingleValueAndTrailingText) {
  EXPECT_EQ(single(" {\"a\":[1,{\"b\":null}]} \n"), "{\"a\":[1,{\"b\":null}]}");
  for (std::string_view bad : {"", "{} {}", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "01", "1.", "-", "\"\x01\"",
                               "\"\\x\"", "\"\\u12\"", "tru", "{} x", "[\"a\"\"b\"]"})
    EXPECT_FALSE(single(bad)) << bad;
  EXPECT_TRUE(single("\"\xff\""));  // invalid UTF-8 is read, then replaced
  // The brackets balance, so depth alone can cause the refusal; the limit lies somewhere from 500
  // to 19999.
  std::string deep(20000, '[');
  EXPECT_FALSE(single(deep + std::string(20000, ']'))) << "nesting is bounded";
  EXPECT_TRUE(single(std::string(500, '[') + std::string(500, ']')));
}

TEST(Json, MembersInDocumentOrder) {
  // Repeated and case-variant names stay separate entries, four here, so choosing among them is
  // left to the caller.
  auto m = objectMembers(R"({"mtu":1,"MTU":2, "mtu" : 3,"x\u0041":"v"})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[1].name, "MTU");
  EXPECT_EQ((*m)[2].raw, "3");
  EXPECT_EQ((*m)[3].name, "xA");
}

TEST(Json, ScalarsAsTheOriginalDecoderReadsThem) {
  EXPECT_EQ(intValue("1280"), 1280);
  EXPECT_EQ(intValue("-0"), 0);
  // The negative range reaches one further than the positive, so the same digits without the sign
  // must fail.
  EXPECT_EQ(intValue("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(intValue("9223372036854775808"));
  EXPECT_FALSE(intValue("1280.0"));
  EXPECT_FALSE(intValue("1e3"));
  EXPECT_FALSE(intValue("\"1280\""));
  EXPECT_EQ(uintValue("255", 255), 255u);
  EXPECT_FALSE(uintValue("256", 255));
  EXPECT_FALSE(uintValue("-1", 255));
  // The two escapes form one surrogate pair, U+1F600, written as four UTF-8 bytes.
  EXPECT_EQ(stringValue(R"("a\u00e9\ud83d\ude00\n")"), "a\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(stringValue(R"("\ud800x")"), "\xef\xbf\xbdx") << "a lone surrogate becomes U+FFFD";
  EXPECT_EQ(stringValue("\"a\xffz\""), "a\xef\xbf\xbdz");
  EXPECT_FALSE(stringValue("1"));
  EXPECT_EQ(boolValue("true"), true);
  EXPECT_FALSE(boolValue("1"));
}

TEST(Json, FieldNamesFoldLikeTheOriginal) {
  std::vector<std::string_view> fields = {"token", "dns", "interface"};
  EXPECT_EQ(fieldIndex("token", fields), 0u);
  EXPECT_EQ(fieldIndex("TOKEN", fields), 0u);
  EXPECT_EQ(fieldIndex("to\u212Aen", fields), 0u) << "Kelvin sign folds to k";
  EXPECT_EQ(fieldIndex("dn\u017F", fields), 1u) << "long s folds to s";
  EXPECT_EQ(fieldIndex("\u0131nterface", fields), 2u);
  EXPECT_FALSE(fieldIndex("tokens", fields));
  EXPECT_TRUE(validUTF8("plain \xd1\x84"));
  // An overlong zero, then an encoded surrogate (U+D800).
  EXPECT_FALSE(validUTF8("\xc0\x80"));
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace nv::config::json
