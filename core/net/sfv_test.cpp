/*
 * Pins down what parseItem accepts, which variant alternative each kind of text produces, and
 * which texts it refuses. The accepting tests read results with std::get, which throws when the
 * parser chose another alternative, so the type is checked along with the value.
 */
#include "core/net/sfv.hpp"

#include <gtest/gtest.h>

namespace nv::net::sfv {
namespace {

TEST(Sfv, BooleansWithParameters) {
  auto t = parseItem("?1");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<bool>(t->value), true);
  auto f = parseItem("?0");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<bool>(f->value), false);
  // Outer spaces are skipped, and b, having no value, must come out as true.
  auto p = parseItem("  ?1;a=1;b;c=\"x\"  ");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<bool>(p->value), true);
  ASSERT_EQ(p->params.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(p->params[0].second), 1);
  EXPECT_EQ(std::get<bool>(p->params[1].second), true);
  EXPECT_EQ(std::get<std::string>(p->params[2].second), "x");
}

TEST(Sfv, BareItemKinds) {
  EXPECT_EQ(std::get<int64_t>(parseItem("-42")->value), -42);
  // Fifteen digits is the longest integer accepted; the refusals below include one of sixteen.
  EXPECT_EQ(std::get<int64_t>(parseItem("999999999999999")->value), 999999999999999);
  EXPECT_EQ(std::get<Decimal>(parseItem("1.5")->value).thousandths, 1500);
  EXPECT_EQ(std::get<Decimal>(parseItem("-0.125")->value).thousandths, -125);
  EXPECT_EQ(std::get<std::string>(parseItem(R"("a\"b\\c")")->value), "a\"b\\c");
  EXPECT_EQ(std::get<Token>(parseItem("foo/bar:1")->value).text, "foo/bar:1");
  EXPECT_EQ(std::get<Token>(parseItem("*x")->value).text, "*x");
  EXPECT_EQ(std::get<Bytes>(parseItem(":aGVsbG8=:")->value).data,
            (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  // Later parameter keys replace earlier ones in place.
  auto dup = parseItem("1;a=1;b=2;a=3");
  // Two entries, not three: a stays at index 0 with its last value.
  ASSERT_EQ(dup->params.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(dup->params[0].second), 3);
}

TEST(Sfv, Refusals) {
  // Near misses of valid items: "1." lacks a fraction, "1234567890123.1" has thirteen integer
  // digits, "?1;A=1" has an upper-case key, and the tabs fail because only spaces are skipped.
  for (const char* bad : {"", " ", "?", "?2", "?1 ?1", "?1,?0", "1.", "1.2345",
                          "1234567890123.1", "1234567890123456", "\"open", "\"a\\n\"",
                          ":bad!:", ":abc", "?1;A=1", "?1;=1", "?1;a=", "-", "(1 2)",
                          "\t?1", "?1\t"}) {
    EXPECT_FALSE(parseItem(bad)) << bad;
  }
}

}  // namespace
}  // namespace nv::net::sfv
