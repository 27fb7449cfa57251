/*
 * Builds JSON text by appending to one string, with commas placed automatically. Every key and
 * value first calls separate(), which consults a stack holding one flag per open container and a
 * flag set by key(). Nesting is not checked: callers must pair each begin with its end and follow
 * each key with one value.
 */
#include "core/base/json_writer.hpp"

#include <cstdio>

#include "core/base/base64.hpp"

namespace nv {

// A value right after its key takes no comma. In {"a":1,"b":2}, key a clears the object's first
// flag, 1 uses up afterKey_, and key b then writes the comma. Outside any container nothing is
// written.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  // Must run before the push, so that the comma and the flag belong to the parent container.
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // Needs an open container, since popping an empty vector is undefined.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  quoteTo(out_, k, style_);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  quoteTo(out_, s, style_);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

// Goes through the string path, so a "/" in the base64 text is escaped when the style asks for it.
JsonWriter& JsonWriter::bytes(std::span<const uint8_t> data) { return value(base64::encode(data)); }

void JsonWriter::quoteTo(std::string& out, std::string_view s, JsonStyle style) {
  static constexpr char hex[] = "0123456789abcdef";
  // Writes exactly four hex digits, so cp must fit in 16 bits; the calls below pass only ASCII,
  // U+2028 or U+2029.
  auto u = [&](uint32_t cp) {
    out += "\\u";
    out += hex[(cp >> 12) & 15];
    out += hex[(cp >> 8) & 15];
    out += hex[(cp >> 4) & 15];
    out += hex[cp & 15];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '/':
          if (style.escapeSlash) out += '\\';
          out += '/';
          break;
        case '<':
        case '>':
        case '&':
          if (style.htmlEscape) u(b);
          else out += char(b);
          break;
        default:
          if (b < 0x20) u(b);
          else out += char(b);
      }
      ++i;
      continue;
    }
    // Multi-byte: copy valid sequences, replace invalid bytes one at a time.
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    // The length check comes first, so a sequence cut off by the end of the text is never read
    // past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes c0 af decode to 0x2f,
    // below the two-byte minimum of 0x80, so they cannot pass as "/".
    ok = ok && cp >= minFor[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right after a bad byte survives; a
      // truncated e2 82 gives two replacements.
      ++i;
      continue;
    }
    // Both are legal in JSON strings but have counted as line ends in JavaScript source, so they
    // are escaped in every style.
    if (cp == 0x2028 || cp == 0x2029) u(cp);
    else out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
}

}  // namespace nv
