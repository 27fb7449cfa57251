/*
 * Checks the codec in both directions: known encodings are read and written back byte for byte,
 * then come values at the edges of the lengths and inputs that must be refused.
 */
#include "core/net/varint.hpp"

#include <gtest/gtest.h>

namespace nv::net {
namespace {

TEST(Varint, Rfc9000ExamplesRoundTrip) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t value;
  };
  // RFC 9000 appendix A.1 sample encodings.
  const Case cases[] = {
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
      {{0x7b, 0xbd}, 15293},
      {{0x25}, 37},
  };
  for (const auto& c : cases) {
    auto v = readVarint(c.bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->length, c.bytes.size());
    std::vector<uint8_t> out;
    ASSERT_TRUE(appendVarint(out, c.value));
    EXPECT_EQ(out, c.bytes);
  }
  // A non-shortest form still reads: 0x40 0x25 is 37.
  auto two = readVarint(std::vector<uint8_t>{0x40, 0x25});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->value, 37u);
  EXPECT_EQ(two->length, 2u);
}

TEST(Varint, BoundariesAndShortInput) {
  // The values lie on both sides of each length step: 63 takes one byte and 64 two, 16383 two and
  // 16384 four, 2^30 - 1 four and 2^30 eight.
  for (uint64_t v : {uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384},
                     uint64_t{(1u << 30) - 1}, uint64_t{1u << 30}, kVarintMax}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(appendVarint(out, v));
    EXPECT_EQ(out.size(), varintLen(v));
    EXPECT_EQ(readVarint(out)->value, v);
    // One byte less than the prefix promises must read as nothing; for 63 this leaves an empty
    // buffer.
    out.pop_back();
    EXPECT_FALSE(readVarint(out)) << v;
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(appendVarint(out, kVarintMax + 1));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(readVarint({}));
}

}  // namespace
}  // namespace nv::net
