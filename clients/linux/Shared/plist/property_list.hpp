// Binary property lists as typed values, over Debian's libplist. Data, text, booleans and
// integers stay distinct kinds, so a reader can rely on a key holding exactly one of them.
// Input is checked against size, depth and count limits before libplist sees it, and kinds
// that nothing here carries (dates, UIDs, sets, null) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nv::plist {

using Bytes = std::vector<uint8_t>;
struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

struct Value {
  using Storage = std::variant<bool, int64_t, double, std::string, Bytes, Array, Dictionary>;
  Storage storage;

  Value() : storage(false) {}
  Value(bool b) : storage(b) {}
  Value(int64_t i) : storage(i) {}
  Value(int i) : storage(int64_t(i)) {}
  Value(double d) : storage(d) {}
  Value(std::string s) : storage(std::move(s)) {}
  Value(const char* s) : storage(std::string(s)) {}
  Value(Bytes b) : storage(std::move(b)) {}
  Value(Array a) : storage(std::move(a)) {}
  Value(Dictionary d) : storage(std::move(d)) {}

  // The value as that kind, or null when it is another kind.
  const bool* boolean() const { return std::get_if<bool>(&storage); }
  const int64_t* integer() const { return std::get_if<int64_t>(&storage); }
  const double* real() const { return std::get_if<double>(&storage); }
  const std::string* text() const { return std::get_if<std::string>(&storage); }
  const Bytes* data() const { return std::get_if<Bytes>(&storage); }
  const Array* array() const { return std::get_if<Array>(&storage); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage); }
};

// The property-list coder's own error; callers pass it on unchanged.
class PropertyListError : public std::runtime_error {
 public:
  enum class Case {
    malformed,    // not a binary property list libplist can read
    tooLarge,     // more bytes than the limit
    tooDeep,      // nesting beyond the limit
    tooMany,      // more values than the limit, shared ones counted each time they are used
    unsupported,  // a kind or a value this layer does not carry
    keyNotFound,  // a required key is missing (typed reading)
    typeMismatch  // a value of another kind than expected (typed reading)
  };
  PropertyListError(Case c, const std::string& what) : std::runtime_error(what), case_(c) {}
  Case kind() const { return case_; }

 private:
  Case case_;
};

struct Limits {
  size_t bytes = 16u << 20;
  size_t depth = 16;     // containers inside containers; a lone scalar has depth 1
  size_t values = 4096;  // every value, dictionary keys included
};

// A binary property list ("bplist00") of the value. Throws PropertyListError for text that is
// not UTF-8 or holds NUL, and for a value beyond the limits.
Bytes encode(const Value& root, const Limits& limits = {});
// Throws PropertyListError.
Value decode(std::span<const uint8_t> bytes, const Limits& limits = {});
// decode() of a list whose top level must be a dictionary.
Dictionary decodeDictionary(std::span<const uint8_t> bytes, const Limits& limits = {});

// Typed members of a dictionary: the required forms throw keyNotFound when the key is
// missing, and every form throws typeMismatch for a value of another kind.
const Bytes& requireData(const Dictionary& d, std::string_view key);
std::optional<Bytes> optionalData(const Dictionary& d, std::string_view key);
const std::string& requireText(const Dictionary& d, std::string_view key);
std::optional<std::string> optionalText(const Dictionary& d, std::string_view key);
// Lenient reads: a missing key or a value of another kind is none.
const Bytes* dataIfPresent(const Dictionary& d, std::string_view key);
const std::string* textIfPresent(const Dictionary& d, std::string_view key);

bool operator==(const Value& a, const Value& b);

}  // namespace nv::plist
