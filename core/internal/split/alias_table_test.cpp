/*
 * Checks how AddressTable binds real addresses to aliases and turns them back until the binding
 * expires. Fixture supplies a clock and a source of address blocks, so a test moves time by adding
 * to t and decides what a reservation returns. Its callbacks capture the fixture's this pointer,
 * so the fixture must outlive the table built from them. The last two tests go further: one runs
 * threads against a default table, the other takes blocks from a lease over a temporary state
 * directory.
 */
#include "core/internal/split/alias_table.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/internal/aliaslease/lease.hpp"

namespace nv::split {
namespace {
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the literal must be a valid address.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// A public IPv4 address per number.
IPAddr host(uint32_t i) { return IPAddr::v4(0x01000000u + i); }

struct Fixture {
  AddressTable::TimePoint t{std::chrono::hours(1)};
  int reservations = 0;
  std::vector<Result<uint32_t>> script;  // what the reservations return, then block 0 onwards

  AddressTable::Now clock() {
    return [this] { return t; };
  }
  // Scripted results are used up first, one per call. Without a script the first call returns 0
  // and the second 256, because the counter is raised before it is used.
  AddressTable::Reserve reserve() {
    return [this]() -> Result<uint32_t> {
      ++reservations;
      if (!script.empty()) {
        auto r = script.front();
        script.erase(script.begin());
        return r;
      }
      return uint32_t(reservations - 1) * 256;
    };
  }
};

TEST(AliasTable, OffsetsToAddresses) {
  EXPECT_EQ(alias4Of(0), ip("198.18.0.0"));
  EXPECT_EQ(alias4Of(0x1ff07), ip("198.19.255.7"));
  // The IPv4 range holds 131072 offsets, so larger ones wrap: 131072 + 5 lands on offset 5. The
  // IPv6 form keeps all 32 bits.
  EXPECT_EQ(alias4Of(131'072 + 5), ip("198.18.0.5"));
  EXPECT_EQ(alias4Of(0xFFFFFFFF), ip("198.19.255.255"));
  EXPECT_EQ(alias6Of(0x501), ip("fd4e:6572:6176:1::501"));
  EXPECT_EQ(alias6Of(0xFFFFFFFF), ip("fd4e:6572:6176:1::ffff:ffff"));
}

TEST(AliasTable, LifetimesAndRevival) {
  Fixture f;
  AddressTable table({}, f.clock(), 100);
  auto a = table.alias(ip("77.88.8.8"), 0);
  ASSERT_TRUE(a) << errorText(a.err);
  EXPECT_EQ(a.value, ip("198.18.0.100"));
  // The expiry is exclusive: at 999 ms the alias still resolves, at 1000 ms it does not.
  f.t += 999ms;
  EXPECT_EQ(table.real(a.value), ip("77.88.8.8"));
  f.t += 1ms;
  EXPECT_FALSE(table.real(a.value)) << "TTL 0 lives one second";

  // Expired, yet still bound: the same real address revives its alias.
  auto again = table.alias(ip("77.88.8.8"), 300);
  EXPECT_EQ(again.value, a.value);
  auto shorter = table.alias(ip("77.88.8.8"), 2);
  EXPECT_EQ(shorter.value, a.value);
  f.t += 29s;
  EXPECT_TRUE(table.real(a.value)) << "a shorter TTL does not shorten the expiry";
  f.t += 1s;
  EXPECT_FALSE(table.real(a.value)) << "TTL 300 is capped at 30 seconds";

  auto v6 = table.alias(ip("2a02:6b8::1"), 10);
  EXPECT_EQ(v6.value, ip("fd4e:6572:6176:1::65"));
  EXPECT_EQ(table.real(v6.value), ip("2a02:6b8::1"));
  EXPECT_FALSE(table.real(ip("198.18.0.101"))) << "never bound";
}

TEST(AliasTable, RefusesNonPublicTargets) {
  Fixture f;
  AddressTable table(f.reserve(), f.clock(), 0);
  // The list includes addresses from both alias ranges, so an alias cannot itself become the
  // target of another alias.
  for (const char* bad : {"10.0.0.1", "198.18.0.7", "fd4e:6572:6176:1::9", "127.0.0.1", "0.0.0.0"}) {
    EXPECT_EQ(table.alias(ip(bad), 30).err, ErrInvalidDirectTarget) << bad;
  }
  EXPECT_EQ(errorText(table.alias(IPAddr(), 30).err), "invalid direct DNS target");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(f.reservations, 0) << "no state changes";
}

TEST(AliasTable, ClearForgetsBindingsButKeepsTheCounter) {
  Fixture f;
  AddressTable table({}, f.clock(), 7);
  auto a = table.alias(ip("87.250.250.242"), 30);
  ASSERT_TRUE(a);
  table.clear();
  EXPECT_FALSE(table.real(a.value));
  auto b = table.alias(ip("87.250.250.242"), 30);
  ASSERT_TRUE(b);
  // A fresh alias after clear keeps an old answer from pointing at a new binding. The counter
  // began at 7, so the second binding gets 8.
  EXPECT_NE(b.value, a.value);
  EXPECT_EQ(b.value, ip("198.18.0.8"));
}

TEST(AliasTable, LeaseFailuresPassThroughAndRepeatedBlocksRunOut) {
  Fixture f;
  // The first call fails and the second yields offset 1280, which is 0x500 and hence 198.18.5.0.
  f.script = {aliaslease::ErrBusy, uint32_t(5 * 256)};
  AddressTable table(f.reserve(), f.clock(), 0);
  EXPECT_EQ(table.alias(host(1), 30).err, aliaslease::ErrBusy);
  EXPECT_EQ(table.alias(host(1), 30).value, ip("198.18.5.0")) << "the failed reservation changed nothing";

  // A lease that hands out the same block again cannot give more than 256 aliases.
  Fixture g;
  // The script is long so that the fixture keeps repeating block 0 while the table looks for a
  // free offset, instead of moving on to a later block.
  g.script.assign(1000, uint32_t(0));
  AddressTable stuck(g.reserve(), g.clock(), 0);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(stuck.alias(host(i), 30));
  EXPECT_EQ(stuck.alias(host(999), 30).err, ErrNoFreeAliases);
}

TEST(AliasTable, FullTableSweepsExpiredBindings) {
  Fixture f;
  AddressTable table({}, f.clock(), 0);
  for (uint32_t i = 0; i < AddressTable::kMaxBound; ++i) {
    // The first ten bindings get one second and the others thirty, so a single one-second step
    // later expires just the short ones.
    ASSERT_TRUE(table.alias(host(i), i < 10 ? 1 : 30)) << i;
  }
  EXPECT_EQ(table.alias(host(70'000), 30).err, ErrAddressTableFull);
  EXPECT_EQ(errorText(table.alias(host(70'000), 30).err), "address table full");
  // This call also renews host(5) for 30 seconds, which takes it out of the ten that are about to
  // expire.
  EXPECT_TRUE(table.alias(host(5), 30)) << "a bound address is still answered";

  f.t += 1s;  // ten of them expire
  auto fresh = table.alias(host(70'000), 30);
  ASSERT_TRUE(fresh) << errorText(fresh.err);
  EXPECT_EQ(table.size(), AddressTable::kMaxBound - 9 + 1) << "nine swept (host(5) was revived), one added";
  EXPECT_EQ(table.real(fresh.value), host(70'000));
}

TEST(AliasTable, ConcurrentAliasesAreDistinct) {
  AddressTable table;
  std::vector<std::thread> threads;
  std::vector<std::vector<IPAddr>> got(4);
  for (uint32_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      // Thread t uses numbers from t * 1000 to t * 1000 + 499, so no real address is asked for
      // twice and 4 * 500 aliases must differ. Each thread appends to its own vector, so the
      // results need no lock.
      for (uint32_t i = 0; i < 500; ++i) got[t].push_back(table.alias(host(t * 1000 + i), 30).value);
    });
  }
  for (auto& th : threads) th.join();
  std::set<IPAddr> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 2000u);
}

// With the real lease of a state directory whose blocks 0 to 4 are still quarantined.
TEST(AliasTable, TakesBlocksFromTheLease) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("nv-alias-table-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto wall = std::chrono::system_clock::now();
  {
    std::string state(aliaslease::kStateSize, '\0');
    uint32_t until = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count()) + 60;
    for (size_t k = 0; k < 5; ++k) {
      // Writes the expiry of block k as four bytes, highest first, starting at byte 4 + 4 * k.
      for (int i = 0; i < 4; ++i) state[4 + 4 * k + i] = char(until >> (24 - 8 * i));
    }
    std::ofstream(dir / aliaslease::kStateFile, std::ios::binary) << state;
  }
  // The lease gets a frozen clock, so the 60-second quarantine cannot run out during a slow test.
  auto lease = aliaslease::Open(dir.string(), [wall] { return wall; });
  ASSERT_TRUE(lease) << errorText(lease.err);
  int reservations = 0;
  Fixture f;
  AddressTable table(
      [&, l = lease.value]() {
        ++reservations;
        return l->Reserve();
      },
      f.clock());
  EXPECT_EQ(table.alias(host(0), 30).value, ip("198.18.5.0"));
  EXPECT_EQ(table.alias(ip("2a00:1148::1"), 30).value, ip("fd4e:6572:6176:1::501"));
  // With host(0) and the IPv6 address already bound, these 254 bring the block to its full 256
  // aliases.
  for (uint32_t i = 1; i < 255; ++i) ASSERT_TRUE(table.alias(host(i), 30));
  EXPECT_EQ(reservations, 1);
  EXPECT_EQ(table.alias(host(300), 30).value, ip("198.18.6.0")) << "the 257th address needs a new block";
  EXPECT_EQ(reservations, 2);
  lease.value->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nv::split
