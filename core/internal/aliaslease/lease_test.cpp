/*
 * Exercises the lease against a real directory: real files, modes, locks and forked processes,
 * with a clock the tests move by hand. The fixture makes a directory named after the process, each
 * test opens a lease on it and reserves blocks, then reads the state file's bytes back. Those
 * bytes are a 4-byte cursor followed by one 4-byte word per block, all big-endian. A word is zero
 * for a block never taken, kHeld for one in use, or the second at which its quarantine ends.
 */
#include "core/internal/aliaslease/lease.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace nv::aliaslease {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Word k starts at byte 4 + 4k, after the cursor, so entry 2 is bytes 12 to 15. The cast to
// uint8_t keeps a byte of 0x80 or more from sign-extending over its neighbours. The length of the
// state is not checked here.
uint32_t entry(const std::string& state, size_t k) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(state[4 + 4 * k + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

class AliasLease : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side out of each other's directory;
    // remove_all clears what an earlier process with the same id left.
    dir = fs::temp_directory_path() / ("nv-aliaslease-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // FailedWritesKeepTheOldState takes write permission away, and without it remove_all could not
    // delete the entries.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  // The clock reads `now` through `this` at each call, so changing `now` moves time for a lease
  // that is already open.
  WallClock clock() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
  }
  Result<std::shared_ptr<Lease>> open() { return Open(dir.string(), clock()); }
  std::string state() { return readFile(dir / kStateFile); }
  size_t entries() { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

  fs::path dir;
  int64_t now = 1'700'000'000;
};

TEST_F(AliasLease, FirstRunReservesFromBlockZero) {
  auto lease = open();
  ASSERT_TRUE(lease) << errorText(lease.err);
  struct stat st {};
  ASSERT_EQ(::stat((dir / kLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(fs::exists(dir / kStateFile)) << "nothing written before the first reservation";

  auto base = lease.value->Reserve();
  ASSERT_TRUE(base) << errorText(base.err);
  EXPECT_EQ(base.value, 0u);
  std::string s = state();
  ASSERT_EQ(s.size(), kStateSize);
  // The explicit length is needed because the literal holds NUL bytes. The cursor reads 1: block 0
  // is taken and the search goes on at block 1.
  EXPECT_EQ(s.substr(0, 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(entry(s, 0), kHeld);
  EXPECT_EQ(entry(s, 1), 0u);
  EXPECT_EQ(lease.value->Reserve().value, 256u);
  EXPECT_EQ(entries(), 2u) << "no temporary file left";
  ASSERT_EQ(::stat((dir / kStateFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AliasLease, NextRunQuarantinesTheBlocksOfTheRunBefore) {
  {
    auto first = open();
    ASSERT_TRUE(first);
    for (uint32_t want : {0u, 256u, 512u}) EXPECT_EQ(first.value->Reserve().value, want);
    first.value->Close();
    first.value->Close();  // idempotent
  }
  now += 5;
  auto second = open();
  ASSERT_TRUE(second) << errorText(second.err);
  std::string s = state();
  // The quarantine counts from the second open, 1'700'000'005 + 90 = 1'700'000'095, and not from
  // the time of the reservations.
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(entry(s, k), uint32_t(now + 90)) << k;
  EXPECT_EQ(second.value->Reserve().value, 768u);

  // The search goes on from the last block taken; once the quarantine is over the old blocks
  // are free again when the search wraps round to them.
  now += 90;
  std::string wrapped = state();
  wrapped[2] = char(512 >> 8);  // 512: start at block 0
  wrapped[3] = char(512 & 255);
  second.value->Close();
  writeFile(dir / kStateFile, wrapped);
  auto third = open();
  ASSERT_TRUE(third);
  // `now` equals the stored end exactly, and that already counts as over.
  EXPECT_EQ(third.value->Reserve().value, 0u) << "block 0's quarantine ended";
}

TEST_F(AliasLease, EverythingQuarantinedIsBusy) {
  std::string s(kStateSize, '\0');
  for (size_t k = 0; k < kBlocks; ++k) {
    uint32_t until = uint32_t(now + 30);
    // Shifts of 24, 16, 8 and 0 write the most significant byte first, the order entry() reads.
    for (int i = 0; i < 4; ++i) s[4 + 4 * k + i] = char(until >> (24 - 8 * i));
  }
  s[3] = char(7);
  writeFile(dir / kStateFile, s);
  auto lease = open();
  ASSERT_TRUE(lease);
  // Running out of blocks does not spoil the lease: the same object reserves again below once time
  // has moved on.
  EXPECT_EQ(lease.value->Reserve().err, ErrBusy);
  EXPECT_EQ(errorText(lease.value->Reserve().err), "virtual address space busy");
  now += 30;  // "not after now" is free
  auto base = lease.value->Reserve();
  ASSERT_TRUE(base) << errorText(base.err);
  // The search starts at the cursor, 7, so the base is 7 * 256 = 1792 although block 0 is free
  // too.
  EXPECT_EQ(base.value, 7u * 256);
}

TEST_F(AliasLease, OneRunHoldsAtMostEveryBlock) {
  auto lease = open();
  ASSERT_TRUE(lease);
  for (uint32_t k = 0; k < kBlocks; ++k) ASSERT_EQ(lease.value->Reserve().value, k * kBlockSize);
  EXPECT_EQ(lease.value->Reserve().err, ErrBusy);
}

TEST_F(AliasLease, MalformedStateIsRefusedAndLeftAlone) {
  // One byte short, one byte long, and empty. An existing empty file is malformed, while a missing
  // one means a first run.
  for (size_t size : {kStateSize - 1, kStateSize + 1, size_t(0)}) {
    std::string bad(size, '\xff');
    writeFile(dir / kStateFile, bad);
    auto lease = open();
    EXPECT_EQ(errorText(lease.err), "invalid DNS alias allocation state") << size;
    EXPECT_EQ(state(), bad) << "left unchanged";
    fs::remove(dir / kStateFile);
    auto after = open();
    EXPECT_TRUE(after) << "the lock was released: " << errorText(after.err);
  }
  fs::create_directory(dir / kStateFile);  // cannot be read
  EXPECT_EQ(open().err, ErrInvalidState);
}

TEST_F(AliasLease, SecondOpenIsRefusedAlsoInTheSameProcess) {
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first.value->Reserve());
  auto second = open();
  ASSERT_TRUE(second.err);
  ASSERT_EQ(second.err->code, std::errc::resource_unavailable_try_again) << errorText(second.err);

  // Another process is refused as well.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never reaches TearDown, which would delete the directory
  // the parent still uses.
  if (pid == 0) {
    auto r = open();
    ::_exit(r.err && r.err->code == std::errc::resource_unavailable_try_again ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first.value->Close();
  EXPECT_EQ(first.value->Reserve().err, ErrLeaseClosed) << "a closed lease no longer owns the directory";
  auto third = open();
  ASSERT_TRUE(third) << errorText(third.err);
  EXPECT_EQ(entry(state(), 0), uint32_t(now + 90));
}

TEST_F(AliasLease, SurvivesKillOfItsHolder) {
  // The pipe tells the parent that the child has made both reservations; without it the kill could
  // come too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto lease = open();
    bool ok = lease && lease.value->Reserve() && lease.value->Reserve();
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child keeps the lease until SIGKILL, which runs no destructor and no Close, so the state
    // file still says kHeld.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so a child that dies early yields end of file and a
  // failed assertion instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(open().err) << "held by the child";

  ::kill(pid, SIGKILL);
  int status = 0;
  // kill() only sends the signal; waiting makes sure the child is gone, and its descriptors with
  // it, before the next open.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto lease = open();
  ASSERT_TRUE(lease) << "the kernel released the lock: " << errorText(lease.err);
  std::string s = state();
  ASSERT_EQ(s.size(), kStateSize);
  EXPECT_EQ(entry(s, 0), uint32_t(now + 90));
  EXPECT_EQ(entry(s, 1), uint32_t(now + 90));
  EXPECT_EQ(lease.value->Reserve().value, 512u);
}

TEST_F(AliasLease, FailedWritesKeepTheOldState) {
  auto lease = open();
  ASSERT_TRUE(lease);
  // A directory in the state file's place makes the rename fail, for root too.
  fs::create_directory(dir / kStateFile);
  auto r = lease.value->Reserve();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(fs::is_directory(dir / kStateFile));
  // The two entries are the lock file and the directory standing in for the state file.
  EXPECT_EQ(entries(), 2u) << "the temporary file was removed";
  fs::remove(dir / kStateFile);
  EXPECT_EQ(lease.value->Reserve().value, 256u) << "block 0 stays marked and is not handed out";
  std::string saved = state();
  EXPECT_EQ(entry(saved, 0), kHeld);
  lease.value->Close();

  // Root is not bound by permission bits, so this part would not fail as intended.
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(open().err) << "the quarantine could not be saved";
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(state(), saved);
    EXPECT_TRUE(open()) << "and the lock was let go";
  }
}

TEST_F(AliasLease, MissingDirectoryFails) {
  auto r = Open((dir / "missing").string(), clock());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace nv::aliaslease
