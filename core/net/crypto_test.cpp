/*
 * Checks sha256 by the first and last bytes of a known digest, and randomBytes by drawing twice.
 */
#include "core/net/crypto.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace nv::net {
namespace {

TEST(Crypto, Sha256KnownAnswer) {
  std::string_view abc = "abc";
  auto d = sha256({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()});
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(Crypto, RandomBytesDiffer) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  // Equal 32-byte draws have a chance of 2^-256.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace nv::net
