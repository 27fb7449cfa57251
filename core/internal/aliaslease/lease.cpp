#include "core/internal/aliaslease/lease.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/byte_order.hpp"

namespace nv::aliaslease {
namespace {

Error sysError(int e, const std::string& what) { return makeError(std::error_code(e, std::system_category()), what); }

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The whole state file when it has exactly the right length.
Result<std::array<uint8_t, kStateSize>> readState(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::array<uint8_t, kStateSize>{};
    }
    return ErrInvalidState;
  }
  std::array<uint8_t, kStateSize> buf{};
  size_t got = 0;
  bool ok = true;
  for (;;) {
    uint8_t extra[64];
    uint8_t* dst = got < kStateSize ? buf.data() + got : extra;
    size_t room = got < kStateSize ? kStateSize - got : sizeof extra;
    ssize_t n = ::read(fd, dst, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += size_t(n);
    if (got > kStateSize) break;
  }
  ::close(fd);
  if (!ok || got != kStateSize) return ErrInvalidState;
  return buf;
}

}  // namespace

Result<std::shared_ptr<Lease>> Open(const std::string& dir, WallClock now) {
  std::string lockPath = dir + "/" + kLockFile;
  // Close-on-exec: a program started later must not keep the directory locked.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError(errno, "open " + lockPath);
  // flock belongs to the open file description, so a second Open in this process is refused
  // just like one in another process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return sysError(e, "");
  }
  std::shared_ptr<Lease> lease(new Lease(dir, fd, std::move(now)));

  bool missing = false;
  auto state = readState(dir + "/" + kStateFile, missing);
  if (!state) {
    lease->Close();
    return state.err;
  }
  lease->state_ = state.value;
  if (!missing) {
    // Whatever the run before held may still be in answers cached by the system.
    uint32_t until = lease->now32() + kQuarantineSeconds;
    for (size_t k = 0; k < kBlocks; ++k) {
      uint8_t* e = lease->state_.data() + 4 + 4 * k;
      if (be32(e) == kHeld) put32(e, until);
    }
    if (auto err = lease->save()) {
      lease->Close();
      return err;
    }
  }
  return lease;
}

Result<std::shared_ptr<Lease>> Open(const std::string& dir) {
  return Open(dir, [] { return std::chrono::system_clock::now(); });
}

Lease::~Lease() { Close(); }

void Lease::Close() {
  std::lock_guard lk(mu_);
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

uint32_t Lease::now32() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  return uint32_t(uint64_t(secs));
}

Result<uint32_t> Lease::Reserve() {
  std::lock_guard lk(mu_);
  // Without the lock another engine may own the directory by now.
  if (lock_ < 0) return ErrLeaseClosed;
  uint32_t start = be32(state_.data()), now = now32();
  for (uint32_t i = 0; i < kBlocks; ++i) {
    uint32_t block = (start + i) % kBlocks;
    uint8_t* e = state_.data() + 4 + 4 * block;
    if (be32(e) > now) continue;
    put32(e, kHeld);
    put32(state_.data(), block + 1);
    if (auto err = save()) return err;
    return block * kBlockSize;
  }
  return ErrBusy;
}

Error Lease::save() {
  std::string tmp = dir_ + "/" + kStateFile + "-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return sysError(errno, "create temporary state file");
  Error err;
  if (!writeAll(fd, state_.data(), state_.size())) err = sysError(errno, "write " + tmp);
  else if (::fsync(fd) != 0) err = sysError(errno, "sync " + tmp);
  if (::close(fd) != 0 && !err) err = sysError(errno, "close " + tmp);
  std::string path = dir_ + "/" + kStateFile;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = sysError(errno, "rename " + tmp);
  if (!err) {
    // The rename is durable only once the directory itself is on disk.
    int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) err = sysError(errno, "open " + dir_);
    else {
      if (::fsync(d) != 0) err = sysError(errno, "sync " + dir_);
      ::close(d);
    }
  }
  ::unlink(tmp.c_str());
  return err;
}

}  // namespace nv::aliaslease
