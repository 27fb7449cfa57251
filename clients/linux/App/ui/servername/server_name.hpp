// A catalogue server's name split into a clean title and the flag image the application ships,
// when the name begins with a flag emoji. Works on Unicode scalars; knows nothing of Qt.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nv::ui {

// The flag images the application ships, asked by image name ("neravel-flag-de"). The window
// asks its resources; tests fill their own.
class FlagImages {
 public:
  virtual ~FlagImages() = default;
  virtual bool has(std::string_view imageName) const = 0;
};

// Where the title starts in the name, in scalars, and the flag image. Without a flag the title
// is the whole name as given (titleStart 0).
struct ServerNameSplit {
  std::size_t titleStart = 0;
  std::optional<std::string> flag;
};

inline constexpr std::u32string_view defaultServerTitle = U"Сервер";
inline constexpr std::string_view flagImagePrefix = "neravel-flag-";

struct ReferenceServerName {
  std::u32string title;
  std::optional<std::string> flag;

  // Never fails; any scalar values, also ones outside Unicode, are accepted.
  static ReferenceServerName parse(std::u32string_view name, const FlagImages& images);
};

ServerNameSplit splitServerName(std::u32string_view name, const FlagImages& images);

// White space and line breaks skipped around a flag: category Zs, the tab and the breaks
// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isServerNameSpace(char32_t c);

// The subdivision flags, keyed by their full tag sequence; built once, on first use.
const std::map<std::u32string, std::string, std::less<>>& subdivisionFlags();

}  // namespace nv::ui
