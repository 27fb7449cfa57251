/*
 * Checks how a name divides into a flag image and a title, with the shipped images given as a
 * plain set of names. The table runs each name through ReferenceServerName::parse and compares
 * both results; the second test asks splitServerName for the offset itself. In these cases a flag
 * counts when its image is in the set and at most white space stands before it, and otherwise the
 * name has to come back unchanged.
 */
#include "clients/linux/App/ui/servername/server_name.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nv::ui {
namespace {

class ShippedFlags : public FlagImages {
 public:
  explicit ShippedFlags(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  bool has(std::string_view imageName) const override { return names_.find(imageName) != names_.end(); }

 private:
  // The transparent comparator lets has() look up a string_view without building a std::string for
  // it.
  std::set<std::string, std::less<>> names_;
};

// Two regional indicators, counted from U+1F1E6 for A: U+1F1E9 is D and U+1F1EA is E, hence the
// image suffix "de".
const std::u32string germany = U"\U0001F1E9\U0001F1EA";
const std::u32string britain = U"\U0001F1EC\U0001F1E7";
// Seven scalars: the black flag, the tags g, b, e, n, g, and the cancel tag U+E007F. substr(0, 6)
// in the table therefore drops just the cancel tag, which leaves the sequence unfinished.
const std::u32string england = U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
const std::u32string scotland = U"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";

struct Case {
  const char* what;
  std::u32string name;
  std::u32string title;
  std::optional<std::string> flag;
};

TEST(ReferenceServerName, ParsesFlagsAndTitles) {
  const ShippedFlags shipped({"neravel-flag-de", "neravel-flag-gb", "neravel-flag-gb-eng", "neravel-flag-gb-sct"});
  const Case cases[] = {
      {"flag and name", germany + U" Germany", U"Germany", "neravel-flag-de"},
      {"leading white space and breaks", U" \t\u0085\u2028\u00A0\u3000" + germany + U"\n Germany", U"Germany", "neravel-flag-de"},
      {"no image shipped keeps everything", U"  \U0001F1FD\U0001F1FD Nowhere", U"  \U0001F1FD\U0001F1FD Nowhere", std::nullopt},
      {"flag alone", germany, U"Сервер", "neravel-flag-de"},
      {"flag and white space alone", germany + U" \u2029", U"Сервер", "neravel-flag-de"},
      {"flag at the end", U"Germany " + germany, U"Germany " + germany, std::nullopt},
      {"England", england + U" London", U"London", "neravel-flag-gb-eng"},
      {"Scotland without space", scotland + U"Glasgow", U"Glasgow", "neravel-flag-gb-sct"},
      {"Wales not shipped", U"\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F Cardiff",
       U"\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F Cardiff", std::nullopt},
      {"truncated tag sequence", england.substr(0, 6) + U" London", england.substr(0, 6) + U" London", std::nullopt},
      {"two-letter Britain", britain + U" London", U"London", "neravel-flag-gb"},
      {"one indicator and a letter", U"\U0001F1E9e Germany", U"\U0001F1E9e Germany", std::nullopt},
      {"a third indicator is not examined", germany + U"\U0001F1EC x", U"\U0001F1EC x", "neravel-flag-de"},
      {"trailing white space stays", germany + U" Germany \t", U"Germany \t", "neravel-flag-de"},
      {"empty", U"", U"", std::nullopt},
      {"white space only", U"  ", U"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ReferenceServerName::parse(c.name, shipped);
    EXPECT_EQ(parsed.title, c.title) << c.what;
    EXPECT_EQ(parsed.flag, c.flag) << c.what;
  }
}

TEST(ReferenceServerName, SplitTellsWhereTheTitleStarts) {
  const ShippedFlags shipped({"neravel-flag-de"});
  // Two spaces, two indicators and two more spaces come before the B: 2 + 2 + 2 = 6 scalars.
  EXPECT_EQ(splitServerName(U"  " + germany + U"  Berlin", shipped).titleStart, 6u);
  // With no image shipped even the leading spaces belong to the title, so it starts at 0.
  EXPECT_EQ(splitServerName(U"  " + germany + U"  Berlin", ShippedFlags({})).titleStart, 0u);
  // Values that are not Unicode scalars are plain characters of the title.
  const std::u32string odd = germany + std::u32string{U' ', char32_t{0x110000}, char32_t{0xFFFFFFFF}};
  // The flag and the space are dropped; the two values above U+10FFFF must come through unaltered.
  EXPECT_EQ(ReferenceServerName::parse(odd, shipped).title, (std::u32string{char32_t{0x110000}, char32_t{0xFFFFFFFF}}));
}

}  // namespace
}  // namespace nv::ui
