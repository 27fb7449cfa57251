/*
 * Scans JSON text in place and converts single values on demand, without building a tree. The scan
 * functions take a position and return the one just after the element, or none when the grammar is
 * broken. Splitting an object or array yields raw views into the input, which must outlive them;
 * the value functions then turn such a view into a string, number or bool. These expect a view
 * with no surrounding whitespace, as the splitting functions produce.
 */
#include "core/internal/config/json.hpp"

#include <limits>

#include "core/base/ascii.hpp"

namespace nv::config::json {
namespace {

// The result can equal s.size(), so a caller must check it before indexing.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isWhitespace(s[i])) ++i;
  return i;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that hex() accepts. Setting bit 0x20 lowers the letter, so 'B' becomes
// 'b' and gives 11.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Returns the position after the closing quote. It checks the grammar only: escapes are not
// decoded and malformed UTF-8 is let through.
std::optional<size_t> scanString(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  ++i;
  while (i < s.size()) {
    auto c = uint8_t(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::nullopt;
    if (c == '\\') {
      if (++i >= s.size()) return std::nullopt;
      char e = s[i];
      if (e == 'u') {
        // Here i is at the 'u', so the digits occupy i+1 to i+4. After the jump i rests on the
        // last digit, and the shared increment below steps past it.
        if (i + 4 >= s.size()) return std::nullopt;
        for (int k = 1; k <= 4; ++k)
          if (!hex(s[i + k])) return std::nullopt;
        i += 4;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return std::nullopt;
      }
    }
    ++i;
  }
  return std::nullopt;
}

// Stops at the first character that cannot continue the number. For "01" it returns the position
// after the 0, and the caller then refuses the 1 as a separator.
std::optional<size_t> scanNumber(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '0') {
    ++i;
  } else if (digit(s[i])) {
    while (i < s.size() && digit(s[i])) ++i;
  } else {
    return std::nullopt;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !digit(s[i])) return std::nullopt;
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return std::nullopt;
    while (i < s.size() && digit(s[i])) ++i;
  }
  return i;
}

std::optional<size_t> scanLiteral(std::string_view s, size_t i, std::string_view word) {
  // substr shortens at the end of the text, so a truncated word compares unequal instead of
  // reading too far. The caller guarantees that i is inside the text.
  if (s.substr(i, word.size()) != word) return std::nullopt;
  return i + word.size();
}

// Go-style UTF-8 decoding: an invalid sequence yields U+FFFD and consumes one byte.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  uint32_t r, min;
  // min is the smallest code point that needs this many bytes. It exposes overlong forms: C0 80
  // decodes to 0, which is below 0x80 and is refused.
  if ((b0 & 0xE0) == 0xC0) n = 2, r = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 3, r = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 4, r = b0 & 0x07, min = 0x10000;
  else return {0xFFFD, 1};
  // A sequence cut off by the end of the text counts as one bad byte, and decoding resumes at the
  // next one.
  if (i + n > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = uint8_t(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = r << 6 | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

// Expects a code point up to 0x10FFFF. For example, 0x20AC takes the three-byte branch and becomes
// E2 82 AC.
void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | r >> 6);
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | r >> 12);
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | r >> 18);
    out += char(0x80 | (r >> 12 & 0x3F));
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

std::optional<uint32_t> u4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  uint32_t v = 0;
  for (int k = 2; k < 6; ++k) {
    if (!hex(s[i + k])) return std::nullopt;
    v = v << 4 | uint32_t(hexValue(s[i + k]));
  }
  return v;
}

}  // namespace

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // A properly encoded U+FFFD is three bytes long, so a length of one identifies a decoding
    // error.
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the position after one value and leaves the text behind it unexamined. The stack holds
// the open brackets. Each outer turn starts at a value, and the inner loop runs once a value is
// complete. In [1,{}] the 1 ends, the comma leads to another turn, {} completes at once, and the
// final bracket empties the stack.
std::optional<size_t> scanValue(std::string_view s, size_t pos) {
  // Iterative, so that deep nesting cannot exhaust the stack; the original refuses depths
  // beyond 10000 as well.
  std::vector<char> stack;
  size_t i = skipSpace(s, pos);
  for (;;) {
    if (i >= s.size()) return std::nullopt;
    char c = s[i];
    std::optional<size_t> end;
    if (c == '{' || c == '[') {
      if (stack.size() >= 10000) return std::nullopt;
      stack.push_back(c);
      i = skipSpace(s, i + 1);
      // An empty container is a finished value and is popped here. The check happens only right
      // after the opening bracket, so the bracket in [1,] is taken for a value and refused.
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        stack.pop_back();
        end = i + 1;
      } else if (c == '{') {
        // The first key and its colon are consumed here, so the next turn starts at the member's
        // value.
        auto k = scanString(s, i);
        if (!k) return std::nullopt;
        i = skipSpace(s, *k);
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        i = skipSpace(s, i + 1);
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      end = scanString(s, i);
    } else if (c == 't') {
      end = scanLiteral(s, i, "true");
    } else if (c == 'f') {
      end = scanLiteral(s, i, "false");
    } else if (c == 'n') {
      end = scanLiteral(s, i, "null");
    } else {
      end = scanNumber(s, i);
    }
    if (!end) return std::nullopt;
    i = *end;
    // Close containers and move to the next element.
    for (;;) {
      // With no container left open, the value just read was the outermost one.
      if (stack.empty()) return i;
      i = skipSpace(s, i);
      if (i >= s.size()) return std::nullopt;
      char top = stack.back();
      if (s[i] == ',') {
        i = skipSpace(s, i + 1);
        // Inside an object a comma must be followed by another key and colon; inside an array the
        // next value follows directly.
        if (top == '{') {
          auto k = scanString(s, i);
          if (!k) return std::nullopt;
          i = skipSpace(s, *k);
          if (i >= s.size() || s[i] != ':') return std::nullopt;
          i = skipSpace(s, i + 1);
        }
        break;
      }
      if (s[i] != (top == '{' ? '}' : ']')) return std::nullopt;
      stack.pop_back();
      ++i;
    }
  }
}

// Accepts a document holding exactly one value with optional whitespace around it, and returns the
// value trimmed. The view points into doc.
std::optional<std::string_view> single(std::string_view doc) {
  size_t start = skipSpace(doc, 0);
  auto end = scanValue(doc, start);
  if (!end || skipSpace(doc, *end) != doc.size()) return std::nullopt;
  return doc.substr(start, *end - start);
}

// Names are decoded copies, while values are views into raw. Duplicates are kept in document
// order, which is how a later one can win in the caller. Text after the closing brace is not
// looked at.
std::optional<std::vector<Member>> objectMembers(std::string_view raw) {
  if (!isObject(raw)) return std::nullopt;
  std::vector<Member> out;
  size_t i = skipSpace(raw, 1);
  if (i < raw.size() && raw[i] == '}') return out;
  for (;;) {
    auto k = scanString(raw, i);
    if (!k) return std::nullopt;
    auto name = stringValue(raw.substr(i, *k - i));
    i = skipSpace(raw, *k);
    if (!name || i >= raw.size() || raw[i] != ':') return std::nullopt;
    size_t vs = skipSpace(raw, i + 1);
    auto ve = scanValue(raw, vs);
    if (!ve) return std::nullopt;
    out.push_back({std::move(*name), raw.substr(vs, *ve - vs)});
    i = skipSpace(raw, *ve);
    if (i >= raw.size()) return std::nullopt;
    if (raw[i] == '}') return out;
    if (raw[i] != ',') return std::nullopt;
    i = skipSpace(raw, i + 1);
  }
}

std::optional<std::vector<std::string_view>> arrayElements(std::string_view raw) {
  if (raw.empty() || raw[0] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  size_t i = skipSpace(raw, 1);
  if (i < raw.size() && raw[i] == ']') return out;
  for (;;) {
    size_t vs = skipSpace(raw, i);
    auto ve = scanValue(raw, vs);
    if (!ve) return std::nullopt;
    out.push_back(raw.substr(vs, *ve - vs));
    i = skipSpace(raw, *ve);
    if (i >= raw.size()) return std::nullopt;
    if (raw[i] == ']') return out;
    if (raw[i] != ',') return std::nullopt;
    // A trailing comma fails on the next turn, because scanValue finds the closing bracket where a
    // value should be.
    ++i;
  }
}

// An exact comparison, so surrounding whitespace would make it false.
bool isNull(std::string_view raw) { return raw == "null"; }
bool isObject(std::string_view raw) { return !raw.empty() && raw[0] == '{'; }
bool isString(std::string_view raw) { return !raw.empty() && raw[0] == '"'; }

std::optional<std::string> stringValue(std::string_view raw) {
  auto end = scanString(raw, 0);
  // The closing quote must be the last character. This scan has also checked every escape, so the
  // loop below can read s[i + 1] and dereference u4 without further tests.
  if (!end || *end != raw.size()) return std::nullopt;
  std::string out;
  std::string_view s = raw.substr(1, raw.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      if (e == 'u') {
        uint32_t r = *u4(s, i);
        i += 6;
        // A high half followed by a low half forms one code point: D83D and DE00 give 0x10000 +
        // 0xF400 + 0x200 = 0x1F600. A lone half becomes U+FFFD, and the escape after it is then
        // handled by itself.
        if (r >= 0xD800 && r <= 0xDFFF) {
          auto lo = u4(s, i);
          if (r < 0xDC00 && lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
            appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00));
            i += 6;
            continue;
          }
          r = 0xFFFD;
        }
        appendRune(out, r);
        continue;
      }
      // The two strings run in parallel: the position of the escape letter in the first selects
      // the character in the second.
      static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      out += to[from.find(e)];
      i += 2;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    // Each undecodable byte is replaced by U+FFFD, so the result is valid UTF-8 even when the
    // input is not.
    if (r == 0xFFFD && n == 1) appendRune(out, r);
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<int64_t> intValue(std::string_view raw) {
  bool neg = !raw.empty() && raw[0] == '-';
  std::string_view d = neg ? raw.substr(1) : raw;
  // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so the sum
  // below cannot wrap.
  if (d.empty() || d.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : d) {
    if (!digit(c)) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (d.size() > 1 && d[0] == '0') return std::nullopt;
  // The negative range reaches one further than the positive, so -9223372036854775808 is accepted
  // and the same digits without the sign are not.
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  if (v > limit) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for the smallest value.
  return neg ? int64_t(0 - v) : int64_t(v);
}

// Digits only: a sign, fraction, exponent or leading zero refuses. The limit max is inclusive.
std::optional<uint64_t> uintValue(std::string_view raw, uint64_t max) {
  if (raw.empty() || raw.size() > 20) return std::nullopt;
  if (raw.size() > 1 && raw[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : raw) {
    if (!digit(c)) return std::nullopt;
    uint64_t n = v * 10 + uint64_t(c - '0');
    // Dividing back detects a wrap: at the last digit of 18446744073709551616 n becomes 0, and 0 /
    // 10 no longer equals v.
    if (n / 10 != v) return std::nullopt;
    v = n;
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<bool> boolValue(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

// Produces a key for comparing names without regard to case. Characters outside ASCII pass through
// unchanged except for the few mapped below.
std::string foldName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto c = uint8_t(name[i]);
    if (c < 0x80) {
      out += asciiLower(char(c));
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(name, i);
    // The non-ASCII letters whose upper-then-lower case is an ASCII letter.
    if (r == 0x017F) out += 's';
    else if (r == 0x212A) out += 'k';
    else if (r == 0x0130 || r == 0x0131) out += 'i';
    else out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

// Looks for the exact spelling across all fields before trying folded names, so an exact match
// takes precedence. In both passes the first hit wins; with the client members, "ADDRESSES" folds
// to "addresses" and gives 10.
std::optional<size_t> fieldIndex(std::string_view name, const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == name) return i;
  std::string folded = foldName(name);
  for (size_t i = 0; i < fields.size(); ++i)
    if (foldName(fields[i]) == folded) return i;
  return std::nullopt;
}

}  // namespace nv::config::json
