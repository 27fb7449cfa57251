/*
 * Replaces and reads small files through plain system calls, turning failures into exceptions that
 * carry errno. The temporary name is fixed per path, so callers must not write the same path at
 * the same time.
 */
#include "clients/linux/Tunnel/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nv::tunnel {
namespace fs = std::filesystem;

namespace {

// Reads errno when called, so cleanup before it has to save and restore the value.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

void writeAtomically(const fs::path& path, const std::string& data, mode_t mode) {
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + tmp.string());
  size_t off = 0;
  // A write may take just part of the data; off moves on by what was taken.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      fail("write " + tmp.string());
    }
    off += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("sync " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("rename " + path.string());
  }
  // The new file is already in place, so a failure from here on is not reported.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<std::string> readSmallFile(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("open " + path.string());
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      fail("read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // Checked while reading, so memory stays within the limit plus one buffer; exactly the limit
    // is accepted.
    if (out.size() > limit) {
      ::close(fd);
      // No system call failed here, so fail() needs an errno set by hand.
      errno = EFBIG;
      fail(path.string());
    }
  }
  ::close(fd);
  return out;
}

}  // namespace nv::tunnel
