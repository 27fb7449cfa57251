/*
 * Turns one text into a typed value with its parameters, in a single left-to-right pass with no
 * backtracking. parseItem puts a Parser at the start, skips spaces and lets bareItem choose a
 * branch from the first character; parameters then uses the same branches for its own values. The
 * cursor is the only state the steps share, and a failure in one of them makes the whole parse
 * yield nothing.
 */
#include "core/net/sfv.hpp"

#include <cctype>

#include "core/base/base64.hpp"

namespace nv::net::sfv {
namespace {

// Plain ASCII ranges, so the result depends neither on the locale nor on the sign of char.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isAlpha(char c) { return isLcAlpha(c) || (c >= 'A' && c <= 'Z'); }
bool isTchar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(c) != std::string_view::npos;
}

struct Parser {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  // Has no bounds check of its own: done() must be false first.
  char peek() const { return s[i]; }

  std::optional<BareItem> bareItem() {
    if (done()) return std::nullopt;
    char c = peek();
    if (c == '-' || isDigit(c)) return number();
    if (c == '"') return string();
    if (c == '*' || isAlpha(c)) return token();
    if (c == ':') return bytes();
    if (c == '?') return boolean();
    return std::nullopt;
  }

  // Digits are gathered without the dot, whose place is kept in dot. At most 15 digits are
  // accepted, so the sums below cannot overflow int64_t.
  std::optional<BareItem> number() {
    bool decimal = false;
    int sign = 1;
    if (peek() == '-') {
      sign = -1;
      ++i;
    }
    if (done() || !isDigit(peek())) return std::nullopt;
    std::string digits;
    size_t dot = std::string::npos;
    while (!done()) {
      char c = peek();
      if (isDigit(c)) {
        digits.push_back(c);
        ++i;
      } else if (!decimal && c == '.') {
        // Twelve integer digits leave room for three fractional ones within the limit of 15.
        if (digits.size() > 12) return std::nullopt;
        decimal = true;
        dot = digits.size();
        ++i;
      } else {
        break;
      }
      if (!decimal && digits.size() > 15) return std::nullopt;
      if (decimal && digits.size() > 15) return std::nullopt;
    }
    if (!decimal) {
      int64_t v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      return BareItem{sign * v};
    }
    size_t frac = digits.size() - dot;
    if (frac == 0 || frac > 3) return std::nullopt;
    int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    // Pads the fraction to three digits: "1.5" gives digits "15" and frac 1, so 15 is multiplied
    // by ten twice and becomes 1500 thousandths.
    for (size_t k = frac; k < 3; ++k) v *= 10;
    return BareItem{Decimal{sign * v}};
  }

  std::optional<BareItem> string() {
    ++i;  // opening quote
    std::string out;
    while (!done()) {
      char c = s[i++];
      if (c == '\\') {
        if (done()) return std::nullopt;
        char n = s[i++];
        if (n != '"' && n != '\\') return std::nullopt;
        out.push_back(n);
      } else if (c == '"') {
        return BareItem{std::move(out)};
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
        return std::nullopt;
      } else {
        out.push_back(c);
      }
    }
    return std::nullopt;
  }

  // bareItem has already checked the first character, which has a narrower set than the rest, so
  // it is taken unseen.
  std::optional<BareItem> token() {
    size_t start = i++;
    while (!done() && (isTchar(peek()) || peek() == ':' || peek() == '/')) ++i;
    return BareItem{Token{std::string(s.substr(start, i - start))}};
  }

  std::optional<BareItem> bytes() {
    ++i;
    size_t start = i;
    while (!done() && peek() != ':') {
      char c = peek();
      if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '/' || c == '=')) return std::nullopt;
      ++i;
    }
    // Without the closing colon nothing is decoded.
    if (done()) return std::nullopt;
    std::string_view b64 = s.substr(start, i - start);
    ++i;
    auto decoded = nv::base64::decode(b64);
    if (!decoded) return std::nullopt;
    return BareItem{Bytes{std::move(*decoded)}};
  }

  std::optional<BareItem> boolean() {
    ++i;
    if (done()) return std::nullopt;
    char c = s[i++];
    if (c == '1') return BareItem{true};
    if (c == '0') return BareItem{false};
    return std::nullopt;
  }

  std::optional<std::string> key() {
    if (done() || !(isLcAlpha(peek()) || peek() == '*')) return std::nullopt;
    size_t start = i++;
    while (!done()) {
      char c = peek();
      if (!(isLcAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '.' || c == '*')) break;
      ++i;
    }
    return std::string(s.substr(start, i - start));
  }

  // Stops without error at the first character that is not ';', leaving parseItem to judge what
  // remains.
  bool parameters(std::vector<std::pair<std::string, BareItem>>& out) {
    while (!done() && peek() == ';') {
      ++i;
      while (!done() && peek() == ' ') ++i;
      auto k = key();
      if (!k) return false;
      // A key without '=' means true, as b does in "?1;b".
      BareItem v = true;
      if (!done() && peek() == '=') {
        ++i;
        auto b = bareItem();
        if (!b) return false;
        v = std::move(*b);
      }
      bool replaced = false;
      // A repeated key keeps its first position and takes the newest value.
      for (auto& p : out) {
        if (p.first == *k) {
          p.second = v;
          replaced = true;
        }
      }
      if (!replaced) out.emplace_back(std::move(*k), std::move(v));
    }
    return true;
  }
};

}  // namespace

std::optional<Item> parseItem(std::string_view text) {
  Parser p{text};
  while (!p.done() && p.peek() == ' ') ++p.i;
  auto v = p.bareItem();
  if (!v) return std::nullopt;
  Item item{std::move(*v), {}};
  if (!p.parameters(item.params)) return std::nullopt;
  while (!p.done() && p.peek() == ' ') ++p.i;
  // Anything left over refuses the text: in "?1 ;a" the space ends the parameters, so ";a"
  // remains.
  if (!p.done()) return std::nullopt;
  return item;
}

}  // namespace nv::net::sfv
