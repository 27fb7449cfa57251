/*
 * Splits a server name into a flag image and a title. A flag is recognised only at the start,
 * after optional spaces, as two regional indicators or as one of the listed subdivision sequences,
 * and it is removed only if an image for it exists. Otherwise parse() keeps the name whole, flag
 * and leading spaces included.
 */
#include "clients/linux/App/ui/servername/server_name.hpp"

#include <unicode/uchar.h>

namespace nv::ui {

namespace {

constexpr char32_t regionalA = 0x1F1E6;
constexpr char32_t regionalZ = 0x1F1FF;

bool isRegionalIndicator(char32_t c) { return c >= regionalA && c <= regionalZ; }

std::size_t skipSpace(std::u32string_view s, std::size_t i) {
  while (i < s.size() && isServerNameSpace(s[i])) ++i;
  return i;
}

}  // namespace

bool isServerNameSpace(char32_t c) {
  // These are control characters and line or paragraph separators, which Unicode does not class as
  // space separators, so the category test below would miss them.
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
  return c <= 0x10FFFF && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

const std::map<std::u32string, std::string, std::less<>>& subdivisionFlags() {
  // A function-local static: C++ guarantees one initialisation under concurrent first calls.
  static const std::map<std::u32string, std::string, std::less<>> table = [] {
    std::map<std::u32string, std::string, std::less<>> t;
    t.emplace(std::u32string{0x1F3F4, 0xE0067, 0xE0062, 0xE0065, 0xE006E, 0xE0067, 0xE007F}, "gb-eng");
    t.emplace(std::u32string{0x1F3F4, 0xE0067, 0xE0062, 0xE0073, 0xE0063, 0xE0074, 0xE007F}, "gb-sct");
    t.emplace(std::u32string{0x1F3F4, 0xE0067, 0xE0062, 0xE0077, 0xE006C, 0xE0073, 0xE007F}, "gb-wls");
    return t;
  }();
  return table;
}

ServerNameSplit splitServerName(std::u32string_view name, const FlagImages& images) {
  const std::size_t start = skipSpace(name, 0);
  const std::u32string_view rest = name.substr(start);
  std::string code;
  std::size_t consumed = 0;
  if (rest.size() >= 2 && isRegionalIndicator(rest[0]) && isRegionalIndicator(rest[1])) {
    // The offset from the first indicator gives the letter: U+1F1E9 U+1F1EA are offsets 3 and 4,
    // hence "de".
    code += static_cast<char>('a' + (rest[0] - regionalA));
    code += static_cast<char>('a' + (rest[1] - regionalA));
    consumed = 2;
  } else {
    for (const auto& [key, value] : subdivisionFlags()) {
      // substr() shortens the range at the end of the text, so a name shorter than the key just
      // fails to match.
      if (rest.substr(0, key.size()) == key) {
        code = value;
        consumed = key.size();
        break;
      }
    }
  }
  if (consumed == 0) return {};
  std::string image = std::string(flagImagePrefix) + code;
  if (!images.has(image)) return {};
  // The index counts from the start of the full name: two spaces, a two-character flag, a space
  // and a title give 5.
  return {skipSpace(name, start + consumed), std::move(image)};
}

ReferenceServerName ReferenceServerName::parse(std::u32string_view name, const FlagImages& images) {
  ServerNameSplit split = splitServerName(name, images);
  if (!split.flag) return {std::u32string(name), std::nullopt};
  std::u32string title(name.substr(split.titleStart));
  // A name that is nothing but a flag and spaces would leave no title.
  if (title.empty()) title = defaultServerTitle;
  return {std::move(title), std::move(split.flag)};
}

}  // namespace nv::ui
