/*
 * Converts between Value trees and binary property lists by way of libplist, within the size,
 * count and depth set by Limits. For reading, decode() runs BoundsCheck over the raw bytes, then
 * lets libplist parse them, and fromNode() copies the nodes into a Value. For writing, encode()
 * has measure() walk the value before toNode() builds nodes, and checks the size of the result
 * once more. Failures are thrown as PropertyListError. The lookup functions at the end read typed
 * entries from a Dictionary and differ in how they treat a missing key or another kind.
 */
#include "clients/linux/Shared/plist/property_list.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace nv::plist {
namespace {

using Case = PropertyListError::Case;

// Being noreturn, it can end a switch case or a function that returns a value with nothing after
// it.
[[noreturn]] void fail(Case c, const std::string& what) { throw PropertyListError(c, what); }

// plist_free releases a node together with its children, so only the root of a tree may have an
// owner of this kind.
struct Free {
  void operator()(void* p) const { plist_free(p); }
};
using Node = std::unique_ptr<void, Free>;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = cp << 6 | (n & 0x3F);
    }
    // The smallest code point allowed for each length, which refuses overlong forms: C0 80 decodes
    // to 0, below the 0x80 that two bytes must reach. Surrogates and values past 0x10FFFF are
    // refused as well.
    static constexpr uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// toNode() hands text to libplist as C strings, which end at the first NUL, so text holding one
// would be cut short.
void checkText(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) fail(Case::unsupported, "text holding NUL is not carried");
  if (!validUTF8(s)) fail(Case::unsupported, "text that is not UTF-8 is not carried");
}

// What libplist would build from the bytes, checked without building it: the trailer, the
// offset table, every object's extent and kind, and the graph of references, whose shared
// parts libplist copies each time they are used.
class BoundsCheck {
 public:
  BoundsCheck(std::span<const uint8_t> b, const Limits& limits) : b_(b), limits_(limits) {}

  void run() {
    // libplist takes lengths as 32-bit numbers.
    if (b_.size() > limits_.bytes || b_.size() > UINT32_MAX)
      fail(Case::tooLarge, "the property list is larger than its limit");
    // The shortest input has the 8-byte header and the 32-byte trailer; this test also keeps the
    // subtraction below from wrapping.
    if (b_.size() < 8 + 32 || std::memcmp(b_.data(), "bplist00", 8) != 0)
      fail(Case::malformed, "not a binary property list");
    size_t t = b_.size() - 32;
    // Trailer bytes 6 and 7 hold the width of an offset and of a reference. Three big-endian
    // 8-byte numbers follow: the object count, the top object's index and the start of the offset
    // table.
    offsetSize_ = b_[t + 6];
    refSize_ = b_[t + 7];
    uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
    if (!sizeOK(offsetSize_) || !sizeOK(refSize_)) fail(Case::malformed, "bad integer sizes in the trailer");
    if (count == 0 || top >= count) fail(Case::malformed, "bad object count in the trailer");
    // The count is checked before it is multiplied by the offset size and before it sizes
    // objects_.
    if (count > limits_.values) fail(Case::tooMany, "the property list holds more values than its limit");
    if (table < 8 || table > t || count * offsetSize_ > t - table)
      fail(Case::malformed, "the offset table lies outside the property list");
    // Objects must end before the offset table, so this is the bound that need() applies.
    end_ = size_t(table);
    objects_.resize(size_t(count));
    for (size_t i = 0; i < objects_.size(); ++i) object(i, be(size_t(table) + i * offsetSize_, offsetSize_));
    walk(size_t(top));
  }

 private:
  // Plain values keep refs at 0, so walk() finishes them as soon as it reaches them. The totals
  // are those of the expanded tree and are filled in only when an object is done.
  struct Object {
    size_t refsAt = 0;
    size_t refs = 0;
    size_t total = 0;   // values libplist makes of it, saturated just past the limit
    size_t weight = 0;  // bytes of text and data it makes, saturated the same way
    size_t depth = 0;
    uint8_t state = 0;  // 0 unseen, 1 on the walk's path, 2 done
  };

  // libplist itself writes three-byte offsets once a list passes 64 KiB.
  static bool sizeOK(size_t n) { return n >= 1 && n <= 8; }

  // Reads n bytes with the highest first, so 01 02 gives 258. The caller must have checked the
  // range, and n may be at most 8.
  uint64_t be(size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = v << 8 | b_[at + k];
    return v;
  }

  void need(size_t at, uint64_t n) const {
    // Comparing with the space left avoids at + n, which could wrap for a 64-bit length taken from
    // the input. The first test keeps end_ - at from wrapping in turn.
    if (at > end_ || n > end_ - at) fail(Case::malformed, "an object runs past its data");
  }

  void object(size_t i, uint64_t off) {
    if (off < 8 || off >= end_) fail(Case::malformed, "an object offset lies outside the data");
    size_t at = size_t(off);
    // The high four bits of the marker are the kind, the low four a size or length: 0x12 is an
    // integer of 1 << 2 = 4 bytes, 0x53 an ASCII string of three.
    uint8_t type = b_[at] >> 4, info = b_[at] & 0x0F;
    ++at;
    switch (type) {
      case 0x0:
        if (info == 0x8 || info == 0x9) return;
        fail(Case::unsupported, "null and fill objects are not carried");
      case 0x1:
        if (info <= 3) return need(at, 1u << info);
        if (info == 4) {
          need(at, 16);
          // libplist keeps only the low 64 bits; anything wider than a signed 64-bit value is refused.
          if (be(at, 8) != 0 || (b_[at + 8] & 0x80)) fail(Case::unsupported, "an integer beyond 64 signed bits");
          return;
        }
        fail(Case::malformed, "bad integer size");
      case 0x2:
        if (info == 2 || info == 3) return need(at, 1u << info);
        fail(Case::malformed, "bad real size");
      // Data, ASCII text, UTF-16 text, arrays and dictionaries go on to the length handling below.
      case 0x4:
      case 0x5:
      case 0x6:
      case 0xA:
      case 0xD: break;
      default: fail(Case::unsupported, "dates, identifiers and sets are not carried");
    }
    uint64_t n = info;
    // A low half of 0xF means that the length follows as an integer object. In 5F 10 14 the byte
    // 10 announces one byte, so n is 0x14 = 20 and at moves on by two to the text.
    if (info == 0xF) {
      need(at, 1);
      uint8_t m = b_[at];
      if (m >> 4 != 0x1 || (m & 0x0F) > 3) fail(Case::malformed, "bad length of an object");
      size_t w = size_t(1) << (m & 0x0F);
      need(at + 1, w);
      n = be(at + 1, w);
      at += 1 + w;
    }
    // n counts elements, len counts bytes. UTF-16 text takes two bytes a unit, and a dictionary
    // holds a key and a value reference per entry: three entries with two-byte references give 3 *
    // 2 * 2 = 12 bytes and thus 6 references. Each product is guarded before it is formed.
    uint64_t len = n;
    if (type == 0x6 || type == 0xD) {
      if (n > (UINT64_MAX >> 1)) fail(Case::malformed, "bad length of an object");
      len = n * 2;
    }
    if (type == 0xA || type == 0xD) {
      if (len > UINT64_MAX / refSize_) fail(Case::malformed, "bad length of an object");
      len *= refSize_;
    }
    need(at, len);
    if (type == 0x4 || type == 0x5 || type == 0x6) objects_[i].weight = size_t(len);
    if (type == 0x5) {
      for (uint64_t k = 0; k < n; ++k) {
        uint8_t c = b_[at + k];
        if (c == 0) fail(Case::unsupported, "text holding NUL is not carried");
        if (c >= 0x80) fail(Case::malformed, "an ASCII string holds a byte that is not ASCII");
      }
    } else if (type == 0x6) {
      for (uint64_t k = 0; k < n; ++k) {
        auto u = uint16_t(be(at + 2 * k, 2));
        if (u == 0) fail(Case::unsupported, "text holding NUL is not carried");
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (k + 1 >= n) fail(Case::malformed, "a lone surrogate in a string");
          auto v = uint16_t(be(at + 2 * (k + 1), 2));
          if (v < 0xDC00 || v > 0xDFFF) fail(Case::malformed, "a lone surrogate in a string");
          // Skips the low half of the pair, which would be refused as a lone surrogate if it were
          // looked at by itself.
          ++k;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          fail(Case::malformed, "a lone surrogate in a string");
        }
      }
    } else if (type == 0xA || type == 0xD) {
      objects_[i].refsAt = at;
      objects_[i].refs = size_t(len / refSize_);
      // With every reference checked here, walk() can index objects_ without testing again.
      for (size_t k = 0; k < objects_[i].refs; ++k)
        if (be(at + k * refSize_, refSize_) >= objects_.size()) fail(Case::malformed, "a reference to no object");
    }
  }

  // Depth and expanded size of the top object, without recursion.
  void walk(size_t top) {
    // One past the limit is enough to tell that it was exceeded. Sums are cut to these values, so
    // heavily shared objects cannot make them overflow.
    const size_t cap = limits_.values + 1, heavy = limits_.bytes + 1;
    std::vector<std::pair<size_t, size_t>> path;  // object, next reference
    path.emplace_back(top, 0);
    objects_[top].state = 1;
    while (!path.empty()) {
      auto& [i, next] = path.back();
      Object& o = objects_[i];
      if (next < o.refs) {
        size_t child = size_t(be(o.refsAt + next * refSize_, refSize_));
        // The counter moves on before emplace_back, which may reallocate path and leave i and next
        // dangling; the loop then fetches back() anew.
        ++next;
        Object& c = objects_[child];
        // State 1 means that the child is an ancestor of this object. A finished child, state 2,
        // is merely shared: it is not walked again.
        if (c.state == 1) fail(Case::malformed, "a value contains itself");
        if (c.state == 0) {
          c.state = 1;
          path.emplace_back(child, 0);
        }
        continue;
      }
      // All children are done by now, and a shared one is added once per reference. If an array
      // refers three times to one number, its total is 4; an outer array that refers to it twice
      // has 1 + 4 + 4 = 9, although only three objects are stored. The depths are 1, 2 and 3.
      size_t total = 1, weight = o.weight, depth = 0;
      for (size_t k = 0; k < o.refs; ++k) {
        const Object& c = objects_[size_t(be(o.refsAt + k * refSize_, refSize_))];
        total = std::min(cap, total + c.total);
        weight = std::min(heavy, weight + c.weight);
        depth = std::max(depth, c.depth);
      }
      o.total = total;
      o.weight = weight;
      o.depth = depth + 1;
      o.state = 2;
      if (o.depth > limits_.depth) fail(Case::tooDeep, "the property list nests deeper than its limit");
      if (o.total >= cap) fail(Case::tooMany, "the property list holds more values than its limit");
      if (o.weight >= heavy) fail(Case::tooLarge, "the property list makes more bytes than its limit");
      path.pop_back();
    }
  }

  std::span<const uint8_t> b_;
  // Held by reference, as the bytes are by the span, so both must outlive the check.
  const Limits& limits_;
  size_t offsetSize_ = 0, refSize_ = 0, end_ = 0;
  std::vector<Object> objects_;
};

// The node is only borrowed; decode() keeps the tree. The recursion is bounded because walk() has
// already refused input that nests too deeply.
Value fromNode(plist_t n) {
  switch (plist_get_node_type(n)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(n, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      // Eight-byte integers are signed; wider ones were refused before parsing.
      uint64_t u = 0;
      plist_get_uint_val(n, &u);
      return Value(int64_t(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(n, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(n, &len);
      std::string s(p ? p : "", p ? size_t(len) : 0);
      checkText(s);
      return Value(std::move(s));
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(n, &len);
      const auto* u = reinterpret_cast<const uint8_t*>(p);
      return Value(u ? Bytes(u, u + len) : Bytes{});
    }
    case PLIST_ARRAY: {
      Array a;
      uint32_t size = plist_array_get_size(n);
      a.reserve(size);
      for (uint32_t k = 0; k < size; ++k) a.push_back(fromNode(plist_array_get_item(n, k)));
      return Value(std::move(a));
    }
    case PLIST_DICT: {
      Dictionary d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(n, &it);
      // The iterator is heap memory that the caller must free; the owner does so even when an
      // entry below throws.
      std::unique_ptr<void, decltype(&std::free)> iter(it, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(n, it, &key, &item);
        std::unique_ptr<char, decltype(&std::free)> owned(key, &std::free);
        // A null item marks the end of the dictionary.
        if (!item) break;
        std::string k = key ? key : "";
        checkText(k);
        auto child = fromNode(item);
        // emplace keeps the first entry and reports the clash, which becomes an error here, so no
        // entry is dropped silently.
        if (!d.emplace(std::move(k), std::move(child)).second)
          fail(Case::malformed, "a dictionary holds one key twice");
      }
      return Value(std::move(d));
    }
    default: fail(Case::unsupported, "a kind of value that is not carried");
  }
}

// Depth, number of values and payload size of a value about to be written.
void measure(const Value& v, size_t depth, const Limits& limits, size_t& values, size_t& bytes) {
  // The root is at depth 1. values and bytes are shared by the whole recursion, so they are
  // running totals and not those of one branch.
  if (depth > limits.depth) fail(Case::tooDeep, "the value nests deeper than its limit");
  if (++values > limits.values) fail(Case::tooMany, "the value holds more values than its limit");
  auto add = [&](size_t n) {
    bytes += n;
    if (bytes > limits.bytes || bytes > UINT32_MAX / 2) fail(Case::tooLarge, "the value is larger than its limit");
  };
  if (const auto* s = v.text()) {
    checkText(*s);
    add(s->size());
  } else if (const auto* d = v.data()) {
    add(d->size());
  } else if (const auto* a = v.array()) {
    for (const auto& e : *a) measure(e, depth + 1, limits, values, bytes);
  } else if (const auto* m = v.dictionary()) {
    for (const auto& [k, e] : *m) {
      checkText(k);
      add(k.size());
      // Keys count as values, as they do in BoundsCheck, where a key is an object of its own:
      // {"a": 1} makes three.
      if (++values > limits.values) fail(Case::tooMany, "the value holds more values than its limit");
      measure(e, depth + 1, limits, values, bytes);
    }
  }
}

// The returned node has no owner yet: encode() puts the root into a Node, and a container takes
// over each child it is given.
plist_t toNode(const Value& v) {
  struct Make {
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(int64_t i) const { return plist_new_uint(uint64_t(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const Bytes& b) const {
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    plist_t operator()(const Array& a) const {
      // The Node frees the half-built container if a child throws; release() hands it to the
      // caller once it is complete.
      Node n(plist_new_array());
      for (const auto& e : a) plist_array_append_item(n.get(), toNode(e));
      return n.release();
    }
    plist_t operator()(const Dictionary& d) const {
      Node n(plist_new_dict());
      for (const auto& [k, e] : d) plist_dict_set_item(n.get(), k.c_str(), toNode(e));
      return n.release();
    }
  };
  return std::visit(Make{}, v.storage);
}

// The pointer leads into d and holds only as long as the entry does.
const Value* find(const Dictionary& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

[[noreturn]] void mismatch(std::string_view key, const char* kind) {
  fail(Case::typeMismatch, "Expected to decode " + std::string(kind) + " for key \"" + std::string(key) + "\".");
}

}  // namespace

Bytes encode(const Value& root, const Limits& limits) {
  size_t values = 0, bytes = 0;
  // Must come before toNode(), which relies on it for bounded recursion and for text without NUL.
  measure(root, 1, limits, values, bytes);
  Node n(toNode(root));
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(n.get(), &out, &len);
  if (!out) fail(Case::unsupported, "the value could not be written as a property list");
  Bytes b(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
  plist_to_bin_free(out);
  // measure() counts only text and data, while the output also has markers, references, offsets
  // and the trailer, so the final size needs its own test.
  if (b.size() > limits.bytes) fail(Case::tooLarge, "the property list is larger than its limit");
  return b;
}

Value decode(std::span<const uint8_t> bytes, const Limits& limits) {
  BoundsCheck(bytes, limits).run();
  plist_t raw = nullptr;
  // The size fits the 32-bit parameter because run() has refused anything larger.
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &raw);
  // Ownership is taken at once, so the tree is freed even when fromNode() throws.
  Node n(raw);
  if (!n) fail(Case::malformed, "not a binary property list");
  return fromNode(n.get());
}

Dictionary decodeDictionary(std::span<const uint8_t> bytes, const Limits& limits) {
  Value v = decode(bytes, limits);
  auto* d = std::get_if<Dictionary>(&v.storage);
  if (!d) fail(Case::typeMismatch, "Expected to decode Dictionary but found another kind.");
  // The move is needed: *d is part of a local variable and would otherwise be copied.
  return std::move(*d);
}

// The result refers into d and must not outlive it. A missing key and a value of another kind
// throw different cases.
const Bytes& requireData(const Dictionary& d, std::string_view key) {
  const Value* v = find(d, key);
  if (!v) fail(Case::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
  if (!v->data()) mismatch(key, "Data");
  return *v->data();
}

// Only a missing key gives nullopt; a value of another kind still throws. The result is a copy,
// independent of d.
std::optional<Bytes> optionalData(const Dictionary& d, std::string_view key) {
  const Value* v = find(d, key);
  if (!v) return std::nullopt;
  if (!v->data()) mismatch(key, "Data");
  return *v->data();
}

const std::string& requireText(const Dictionary& d, std::string_view key) {
  const Value* v = find(d, key);
  if (!v) fail(Case::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
  if (!v->text()) mismatch(key, "String");
  return *v->text();
}

std::optional<std::string> optionalText(const Dictionary& d, std::string_view key) {
  const Value* v = find(d, key);
  if (!v) return std::nullopt;
  if (!v->text()) mismatch(key, "String");
  return *v->text();
}

// Returns null both for a missing key and for another kind, for callers that need not tell them
// apart.
const Bytes* dataIfPresent(const Dictionary& d, std::string_view key) {
  const Value* v = find(d, key);
  return v ? v->data() : nullptr;
}

const std::string* textIfPresent(const Dictionary& d, std::string_view key) {
  const Value* v = find(d, key);
  return v ? v->text() : nullptr;
}

// The kind takes part in the comparison, so the integer 1 and the real 1.0 differ.
bool operator==(const Value& a, const Value& b) { return a.storage == b.storage; }

}  // namespace nv::plist
