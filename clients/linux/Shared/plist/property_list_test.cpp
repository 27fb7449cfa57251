// The typed property-list layer over libplist: kinds stay apart through a round trip, and input
// beyond the limits or of kinds nothing carries is refused before or after libplist reads it.
#include "clients/linux/Shared/plist/property_list.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

namespace nv::plist {
namespace {

using Case = PropertyListError::Case;

// Runs the callable and hands back the kind of PropertyListError it threw, or none when it
// returned normally. None compares unequal to every Case, so a call that should have thrown and
// did not fails its EXPECT_EQ. Exceptions of other types pass through and fail the test by
// themselves.
template <class F>
std::optional<Case> failure(F&& f) {
  try {
    f();
  } catch (const PropertyListError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// Binary lists put together object by object, for shapes no writer makes: objects in order,
// one-byte references, two-byte offsets.
struct Raw {
  // Each entry is one object's complete encoding, marker byte included. Its place in the vector is
  // the number that references and top use.
  std::vector<Bytes> objects;
  uint64_t top = 0;
  // Goes into the trailer only. References inside the objects are written by hand, so a changed
  // size needs objects whose references have that width.
  uint8_t refSize = 1;

  // Lays out header, objects, offset table and trailer in that order. Nothing is checked, so
  // broken references and lengths reach the reader exactly as written.
  Bytes build() const {
    Bytes b{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<size_t> offsets;
    for (const auto& o : objects) {
      offsets.push_back(b.size());
      b.insert(b.end(), o.begin(), o.end());
    }
    size_t table = b.size();
    // Offsets are big-endian in two bytes. An object starting beyond 65535 would lose its upper
    // bits, so lists built here must stay below that.
    for (size_t off : offsets) {
      b.push_back(uint8_t(off >> 8));
      b.push_back(uint8_t(off));
    }
    Bytes trailer(32);
    // Bytes 6 and 7 hold the width of an offset and of a reference; the bytes before them stay
    // zero.
    trailer[6] = 2;
    trailer[7] = refSize;
    // Writes eight bytes big-endian, filling from the last one back while v shifts down: put(8, 2)
    // leaves bytes 8 to 14 zero and sets byte 15 to 2.
    auto put = [&](size_t at, uint64_t v) {
      for (int k = 7; k >= 0; --k, v >>= 8) trailer[at + size_t(k)] = uint8_t(v);
    };
    put(8, objects.size());
    put(16, top);
    put(24, table);
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
  }
};

// The length shares the marker byte, so "ok" becomes 0x52 'o' 'k'. It works for at most 14
// characters, since a low half of 15 means that a separate length follows.
Bytes ascii(std::string_view s) {
  Bytes o{uint8_t(0x50 | s.size())};
  o.insert(o.end(), s.begin(), s.end());
  return o;
}

TEST(PropertyList, RoundTripKeepsKinds) {
  // Neighbours that could be confused are paired on purpose: the same letters as data and as text,
  // true beside 1, empty data beside empty text. The integers sit at the edges of the stored
  // widths.
  Dictionary d{
      {"data", Bytes{'a', 'b', 'c'}},
      {"text", "abc"},
      {"yes", true},
      {"no", false},
      {"one", 1},
      {"empty data", Bytes{}},
      {"empty text", ""},
      {"real", 2.5},
      {"utf8 \u043a\u043b\u044e\u0447", "\u041f\u0438\u043d\u0433 \U0001F600"},
      {"ints", Array{int64_t(0), int64_t(-1), int64_t(255), int64_t(65536), int64_t(1) << 32, INT64_MIN, INT64_MAX}},
      {"nested", Dictionary{{"list", Array{Dictionary{}, Array{}, Bytes(100000, 7)}}}},
  };
  Bytes b = encode(d);
  ASSERT_EQ(std::memcmp(b.data(), "bplist00", 8), 0);
  Dictionary back = decodeDictionary(b);
  EXPECT_EQ(Value(back), Value(d));
  // Equality alone would not show which kind came back, so each confusable pair is also asked for
  // the kind it must not be.
  EXPECT_TRUE(back.at("data").data() && !back.at("data").text());
  EXPECT_TRUE(back.at("text").text() && !back.at("text").data());
  EXPECT_TRUE(back.at("yes").boolean() && !back.at("yes").integer());
  EXPECT_TRUE(back.at("one").integer() && !back.at("one").boolean());
  EXPECT_EQ(decode(encode(Value("lone"))), Value("lone"));
}

// Written by Python's plistlib, a writer of its own that follows the platform's format.
TEST(PropertyList, ReadsAnotherWritersList) {
  std::ifstream in(std::string(NV_PLIST_CORPUS) + "/kinds", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that
  // cannot be opened gives no bytes, and decodeDictionary then throws, which fails the test.
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Dictionary d = decodeDictionary(b);
  EXPECT_EQ(Value(d.at("ints")), Value(Array{int64_t(0), int64_t(-1), int64_t(255), int64_t(65536), int64_t(1) << 32,
                                             INT64_MIN, INT64_MAX}));
  EXPECT_EQ(d.at("text"), Value("Пинг 😀"));
  EXPECT_EQ(d.at("data"), Value(Bytes{}));
  EXPECT_EQ(d.at("no"), Value(false));
  EXPECT_EQ(d.at("real"), Value(2.5));
  EXPECT_EQ(d.at("nested"), Value(Array{Array{Dictionary{}}, Dictionary{{"a", Array{Bytes{'x'}}}}}));
}

TEST(PropertyList, TypedMembers) {
  Dictionary d{{"d", Bytes{1}}, {"t", "x"}, {"b", true}};
  EXPECT_EQ(requireData(d, "d"), Bytes{1});
  EXPECT_EQ(requireText(d, "t"), "x");
  EXPECT_EQ(failure([&] { requireData(d, "t"); }), Case::typeMismatch);
  EXPECT_EQ(failure([&] { requireText(d, "d"); }), Case::typeMismatch);
  EXPECT_EQ(failure([&] { requireData(d, "none"); }), Case::keyNotFound);
  EXPECT_EQ(failure([&] { optionalText(d, "b"); }), Case::typeMismatch);
  EXPECT_EQ(optionalData(d, "none"), std::nullopt);
  EXPECT_EQ(dataIfPresent(d, "t"), nullptr);
  EXPECT_EQ(textIfPresent(d, "d"), nullptr);
  // An empty array is a valid list, so the refusal comes from the top-level check and not from
  // reading.
  EXPECT_EQ(failure([&] { decodeDictionary(encode(Array{})); }), Case::typeMismatch);
}

TEST(PropertyList, WriterRefuses) {
  Value deep = Array{};
  // The empty array is level 1 and each pass wraps it once more, giving 17 levels against a limit
  // of 16.
  for (int i = 0; i < 16; ++i) deep = Array{deep};
  // The array itself counts as a value: 4096 integers and their container make 4097.
  Array many(4096, Value(1));
  struct Row {
    const char* what;
    Value value;
    Case failure;
  } rows[] = {
      {"text with NUL", std::string("a\0b", 3), Case::unsupported},
      {"text that is not UTF-8", "\xC3(", Case::unsupported},
      {"a key with NUL", Dictionary{{std::string("k\0", 2), 1}}, Case::unsupported},
      {"17 levels", deep, Case::tooDeep},
      {"4097 values", many, Case::tooMany},
      {"more bytes than the limit", Bytes((16u << 20) + 1), Case::tooLarge},
  };
  for (const auto& r : rows) EXPECT_EQ(failure([&] { encode(r.value); }), r.failure) << r.what;
  // The other side of the border: 4095 integers and the array are exactly 4096 values.
  Array within(4095, Value(1));
  EXPECT_NO_THROW(decode(encode(within)));
}

TEST(PropertyList, ReaderRefuses) {
  // Object 0 is an integer and every later object is an array holding the one before it. The
  // integer is a level too, so nested(16) is 17 deep and nested(15) just fits.
  auto nested = [](int levels) {
    Raw r;
    r.objects.push_back({0x10, 1});
    for (int i = 1; i <= levels; ++i) r.objects.push_back({0xA1, uint8_t(i - 1)});
    r.top = uint64_t(levels);
    return r.build();
  };
  // Each array holds the one before it twice: few bytes, exponentially many values once copied.
  Raw doubling;
  doubling.objects.push_back({0x10, 1});
  // An array at step n expands to 1 + 2 * (values of step n - 1), so step 13 makes 16383 values
  // from 14 objects. The depth is only 14, which leaves the value count as the limit that trips.
  for (int i = 1; i < 14; ++i) doubling.objects.push_back({0xA2, uint8_t(i - 1), uint8_t(i - 1)});
  doubling.top = 13;

  Bytes good = Raw{{{0xA1, 1}, ascii("ok")}}.build();
  Bytes truncated = good;
  truncated.pop_back();
  Bytes nineByteRefs = good;
  // The trailer is the last 32 bytes, so its byte 7, the reference size, lies 25 from the end.
  nineByteRefs[nineByteRefs.size() - 25] = 9;
  Bytes badMagic = good;
  badMagic[7] = '1';

  struct Row {
    const char* what;
    Bytes bytes;
    Case failure;
  } rows[] = {
      {"empty", {}, Case::malformed},
      {"bad magic", badMagic, Case::malformed},
      {"truncated", truncated, Case::malformed},
      {"nine-byte references", nineByteRefs, Case::malformed},
      {"a reference to no object", Raw{{{0xA1, 5}}}.build(), Case::malformed},
      {"an array holding itself", Raw{{{0xA1, 0}}}.build(), Case::malformed},
      {"a string running past the data", Raw{{{0x55, 'a'}}}.build(), Case::malformed},
      {"a length of sixteen bytes", Raw{{{0x4F, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9}}}.build(),
       Case::malformed},
      {"a non-ASCII byte in an ASCII string", Raw{{{0x51, 0xC3}}}.build(), Case::malformed},
      {"a lone surrogate", Raw{{{0x61, 0xD8, 0x3D}}}.build(), Case::malformed},
      {"a key that is not text", Raw{{{0xD1, 1, 1}, {0x10, 1}}}.build(), Case::malformed},
      {"one key twice", Raw{{{0xD2, 1, 1, 2, 2}, ascii("k"), {0x10, 1}}}.build(), Case::malformed},
      {"NUL in an ASCII string", Raw{{{0x53, 'a', 0, 'b'}}}.build(), Case::unsupported},
      {"NUL in a UTF-16 string", Raw{{{0x61, 0, 0}}}.build(), Case::unsupported},
      {"null", Raw{{{0x00}}}.build(), Case::unsupported},
      {"a date", Raw{{{0x33, 0, 0, 0, 0, 0, 0, 0, 0}}}.build(), Case::unsupported},
      {"an identifier", Raw{{{0x80, 1}}}.build(), Case::unsupported},
      {"a set", Raw{{{0xC0}}}.build(), Case::unsupported},
      {"an integer beyond 64 signed bits", Raw{{{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}}}.build(),
       Case::unsupported},
      {"17 levels", nested(16), Case::tooDeep},
      {"shared arrays copied past the limit", doubling.build(), Case::tooMany},
  };
  for (const auto& r : rows) EXPECT_EQ(failure([&] { decode(r.bytes); }), r.failure) << r.what;

  EXPECT_EQ(decode(good), Value(Array{"ok"}));
  EXPECT_EQ(decode(nested(15)).array()->size(), 1u) << "16 levels pass";
  // A sixteen-byte integer is refused for its value, not its width: 5 fits in 64 signed bits.
  EXPECT_EQ(decode(Raw{{{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}}.build()), Value(5));
  EXPECT_EQ(decode(Raw{{{0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}}}.build()), Value(int64_t(-2)));
  EXPECT_EQ(decode(Raw{{{0x62, 0xD8, 0x3D, 0xDE, 0x00}}}.build()), Value("\U0001F600"));
  EXPECT_EQ(failure([&] { decode(good, Limits{.bytes = good.size() - 1}); }), Case::tooLarge);
  // The array and its one string are two values.
  EXPECT_EQ(failure([&] { decode(good, Limits{.values = 1}); }), Case::tooMany);

  // One kilobyte of data used twenty times: small on the wire, twenty kilobytes once read.
  Raw shared;
  // A length of 0x03E8, or 1000, in two bytes; the resize below adds that many bytes after the
  // four of the header.
  shared.objects.push_back({0x4F, 0x11, 0x03, 0xE8});
  shared.objects[0].resize(4 + 1000, 'x');
  shared.objects.push_back(Bytes{0xAF, 0x10, 20});
  // The twenty added zeros are references, all to object 0.
  shared.objects[1].resize(3 + 20, 0);
  shared.top = 1;
  Bytes twenty = shared.build();
  // The byte limit also covers data once copied: 20 times 1000 is exactly 20000, though the list
  // itself takes 1071 bytes.
  EXPECT_EQ(decode(twenty, Limits{.bytes = 20000}).array()->size(), 20u);
  EXPECT_EQ(failure([&] { decode(twenty, Limits{.bytes = 19999}); }), Case::tooLarge);
}

}  // namespace
}  // namespace nv::plist
