// Reading JSON as the engine's original decoder does: member names matched without regard to
// letter case (exact match first), later duplicates win, integers only as integer literals,
// invalid UTF-8 and lone surrogates in texts read as U+FFFD. Values are handled as raw text
// so that strict readers can see members in document order and the exact value text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::config::json {

struct Member {
  std::string name;     // unescaped
  std::string_view raw; // the value's text, without surrounding whitespace
};

// The end offset of one complete JSON value starting at pos (leading whitespace skipped).
std::optional<size_t> scanValue(std::string_view text, size_t pos);
// The only value of a document: one value, then nothing but whitespace.
std::optional<std::string_view> single(std::string_view doc);

// The parts of an already scanned value's raw text.
std::optional<std::vector<Member>> objectMembers(std::string_view raw);
std::optional<std::vector<std::string_view>> arrayElements(std::string_view raw);

bool isNull(std::string_view raw);
bool isObject(std::string_view raw);
bool isString(std::string_view raw);
std::optional<std::string> stringValue(std::string_view raw);
std::optional<int64_t> intValue(std::string_view raw);
std::optional<uint64_t> uintValue(std::string_view raw, uint64_t max);
std::optional<bool> boolValue(std::string_view raw);

// The decoder's folding of member names, for matching a document name to a field name.
std::string foldName(std::string_view name);

// Index of the field a member name selects: an exact match wins, else a folded one.
std::optional<size_t> fieldIndex(std::string_view name, const std::vector<std::string_view>& fields);

bool isWhitespace(char c);
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool validUTF8(std::string_view s);

}  // namespace nv::config::json
