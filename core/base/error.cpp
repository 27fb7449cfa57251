/*
 * Builds error nodes and answers questions about them. An error is a shared node with text,
 * optional code and status, kind bits, and the causes it wraps; the constructors each make a new
 * node and leave the one passed in unchanged. Queries such as is() and hasKind() go through find()
 * with a test on one node. quote() gives the escaped form that errorf uses for %q.
 */
#include "core/base/error.hpp"

#include <cstdio>

namespace nv {

Error makeError(std::string text) {
  auto n = std::make_shared<ErrorNode>();
  n->text = std::move(text);
  return n;
}

Error makeError(std::error_code code, std::string_view what) {
  auto n = std::make_shared<ErrorNode>();
  n->text = what.empty() ? code.message() : std::string(what) + ": " + code.message();
  n->code = code;
  // Compared with the generic condition, so a code from another category that maps to timed_out
  // counts as well.
  if (code == std::errc::timed_out) n->kinds |= kindTimeout | kindTemporary;
  return n;
}

Error withStatus(int status, Error err) {
  auto n = std::make_shared<ErrorNode>();
  // The text is taken before err is moved from. A null err gives "<nil>" as text and no cause.
  n->text = errorText(err);
  n->httpStatus = status;
  if (err) n->causes.push_back(std::move(err));
  return n;
}

Error withKinds(uint32_t kinds, Error err) {
  // Copies the node instead of wrapping it, so text, code and causes carry over. The copy has its
  // own address, and is() compares addresses, so it does not stand for err itself.
  auto n = std::make_shared<ErrorNode>(err ? *err : ErrorNode{});
  n->kinds |= kinds;
  return n;
}

std::string FmtArg::text() const {
  if (const auto* e = error()) return errorText(*e);
  return std::get<std::string>(v_);
}

Error errorf(std::string_view pattern, std::initializer_list<FmtArg> args) {
  auto n = std::make_shared<ErrorNode>();
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A lone % at the end of the pattern is copied as it is.
    if (c != '%' || i + 1 == pattern.size()) {
      n->text += c;
      continue;
    }
    char verb = pattern[++i];
    if (verb == '%') {
      n->text += '%';
      continue;
    }
    // Too few arguments show up in the text: a %w with none left gives "%!w(MISSING)". Surplus
    // arguments are ignored.
    if (next == args.end()) {
      n->text += "%!";
      n->text += verb;
      n->text += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    switch (verb) {
      case 'w':
        n->text += a.text();
        // Only %w with a non-null error adds a cause, and one pattern may add several. A null
        // error still prints as "<nil>".
        if (const auto* e = a.error(); e && *e) n->causes.push_back(*e);
        break;
      case 'q':
        n->text += quote(a.text());
        break;
      default:
        n->text += a.text();
        break;
    }
  }
  return n;
}

std::string errorText(const Error& err) { return err ? err->text : "<nil>"; }

bool is(const Error& err, const Error& target) {
  // Null matches only null.
  if (!err || !target) return err == target;
  // Identity decides, not text: two errors made from the same string do not match.
  return static_cast<bool>(find(err, [&](const ErrorNode& n) { return &n == target.get(); }));
}

std::optional<int> httpStatus(const Error& err) {
  auto hit = find(err, [](const ErrorNode& n) { return n.httpStatus.has_value(); });
  if (!hit) return std::nullopt;
  return hit->httpStatus;
}

bool hasKind(const Error& err, uint32_t kinds) {
  // One shared bit is enough when kinds holds several.
  return static_cast<bool>(find(err, [&](const ErrorNode& n) { return (n.kinds & kinds) != 0; }));
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), surrogates (ED A0 80 is
  // U+D800) and values past the end of Unicode (F4 90 80 80 is 0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = utf8Len(s, i, cp);
    if (len == 0) {
      // Only the one bad byte is escaped and scanning resumes at the next, so C3 followed by "("
      // becomes \xc3 and then a plain parenthesis.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape, such as NUL, which becomes \x00.
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0xFEFF) {
          std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
          out += buf;
        } else {
          // The original bytes are copied, so printable text outside ASCII stays readable.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace nv
