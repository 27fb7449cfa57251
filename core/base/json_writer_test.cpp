/*
 * Pins JsonWriter's exact output, first for a whole object and then for strings that need
 * escaping.
 */
#include "core/base/json_writer.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(JsonWriter, DeclarationOrderAndOmittedOptionals) {
  JsonWriter w;
  // An empty optional, an empty string_view and a false fieldTrue each leave out the key as well
  // as the value, while an object opened explicitly stays as {}.
  std::optional<int> none, some = 5;
  w.beginObject()
      .field("profile", "p")
      .fieldOpt("trust_pem", std::string_view())
      .fieldOpt("n", none)
      .fieldOpt("m", some)
      .fieldTrue("require_ech", false)
      .fieldTrue("dynamic_address", true)
      .key("dns")
      .beginArray()
      .value("192.0.2.53")
      .value(uint64_t(18446744073709551615ull))
      .endArray()
      .key("empty")
      .beginObject()
      .endObject()
      .key("bytes")
      .bytes(std::vector<uint8_t>{1, 2, 3})
      .endObject();
  // Bytes come out as base64: 01 02 03 gives AQID. The array's number is the largest uint64_t,
  // which would change if it went through a signed or floating type.
  EXPECT_EQ(w.str(),
            R"({"profile":"p","m":5,"dynamic_address":true,"dns":["192.0.2.53",18446744073709551615],)"
            R"("empty":{},"bytes":"AQID"})");
}

TEST(JsonWriter, Escaping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"Привет", "\"Привет\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xff", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},    // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"a/b", R"("a/b")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Malformed UTF-8 gives one U+FFFD per bad byte, hence two for the overlong pair.
    JsonWriter::quoteTo(out, c.in);
    EXPECT_EQ(out, c.out);
    // With exceptions off, a parse failure returns a discarded value.
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded());
  }
  std::string swift;
  JsonWriter::quoteTo(swift, "a/b<", JsonStyle{.htmlEscape = false, .escapeSlash = true});
  EXPECT_EQ(swift, R"("a\/b<")");
}

}  // namespace
}  // namespace nv
