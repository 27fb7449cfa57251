/*
 * Tests which options checkOptions accepts and which credential changes updateCredentials lets
 * through, without opening a connection.
 */
#include "core/connect.hpp"

#include <gtest/gtest.h>

#include "core/base/errors.hpp"

namespace nv::core {
namespace {

// Dereferences the parse result unchecked, so pass valid literals only.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

TEST(Connect, OptionChecksAndCredentialUpdates) {
  Options o;
  EXPECT_EQ(checkOptions(o), nullptr);
  o.DynamicAddress = true;
  o.Assigned = {ip("10.0.0.2")};
  EXPECT_EQ(checkOptions(o), nullptr);
  o.Assigned = {ip("10.0.0.2"), ip("10.0.0.3")};
  EXPECT_NE(checkOptions(o), nullptr);
  o = Options{};
  o.RequireECH = true;
  EXPECT_NE(checkOptions(o), nullptr);
  o = Options{};
  // Port 0, both unspecified addresses and a multicast address each break one rule, while the
  // transport stays at its default.
  for (const char* bad : {"192.0.2.1:0", "0.0.0.0:443", "[::]:443", "224.0.0.1:443"}) {
    o.DialAddress = bad;
    EXPECT_NE(checkOptions(o), nullptr) << bad;
  }
  o.DialAddress = "192.0.2.1:443";
  EXPECT_EQ(checkOptions(o), nullptr);

  Options cur;
  cur.Token = "a";
  cur.DialAddress = "192.0.2.1:443";
  Options fresh = cur;
  fresh.Token = "b";
  auto merged = updateCredentials(cur, fresh);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged.value.Token, "b");
  // A changed route must be refused even though the new token alone was accepted.
  fresh.DialAddress = "192.0.2.2:443";
  EXPECT_TRUE(is(updateCredentials(cur, fresh).err, ErrPolicy));
}

}  // namespace
}  // namespace nv::core
