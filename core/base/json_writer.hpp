// A compact JSON writer for output whose bytes matter: members appear in the order they are
// written, optional fields are left out when empty, and texts are escaped like the engine's
// original encoder (HTML-safe, invalid UTF-8 replaced by U+FFFD).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

struct JsonStyle {
  bool htmlEscape = true;    // <, > and & as \u003c, \u003e, \u0026
  bool escapeSlash = false;  // "/" as "\/"
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = {}) : style_(style) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(int64_t v);
  JsonWriter& value(uint64_t v);
  JsonWriter& value(int v) { return value(int64_t(v)); }
  JsonWriter& value(unsigned v) { return value(uint64_t(v)); }
  JsonWriter& value(bool v);
  JsonWriter& null();
  // Already-encoded JSON, written as it stands.
  JsonWriter& raw(std::string_view json);
  // Bytes as padded standard base64.
  JsonWriter& bytes(std::span<const uint8_t> data);

  // A member; the *Opt forms leave the member out when the value is empty or absent.
  template <class V>
  JsonWriter& field(std::string_view k, const V& v) {
    key(k);
    return value(v);
  }
  JsonWriter& fieldOpt(std::string_view k, std::string_view v) { return v.empty() ? *this : field(k, v); }
  template <class V>
  JsonWriter& fieldOpt(std::string_view k, const std::optional<V>& v) {
    return v ? field(k, *v) : *this;
  }
  JsonWriter& fieldTrue(std::string_view k, bool v) { return v ? field(k, true) : *this; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

  // Appends s quoted and escaped.
  static void quoteTo(std::string& out, std::string_view s, JsonStyle style = {});

 private:
  void separate();

  JsonStyle style_;
  std::string out_;
  std::vector<bool> first_;  // one per open container: no member written yet
  bool afterKey_ = false;
};

}  // namespace nv
