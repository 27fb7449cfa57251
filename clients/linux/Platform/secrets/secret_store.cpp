#include "clients/linux/Platform/secrets/secret_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nv::platform {
namespace {

std::string hexName(const std::string& s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out.empty() ? "-" : out;
}

[[noreturn]] void failErr(const std::string& what) {
  throw SecretStoreError(what + ": " + std::strerror(errno));
}

void makeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) failErr("mkdir " + cur);
    }
  }
}

bool writeFile(const std::string& path, const Bytes& data, bool exclusive) {
  // Written whole to a temporary file, synced, then moved into place.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) failErr("open " + tmp);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      failErr("write " + tmp);
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    failErr("fsync " + tmp);
  }
  ::close(fd);
  if (exclusive) {
    // link fails when the item exists, which keeps a concurrent add from being overwritten.
    int r = ::link(tmp.c_str(), path.c_str());
    int e = errno;
    ::unlink(tmp.c_str());
    if (r != 0) {
      if (e == EEXIST) return false;
      errno = e;
      failErr("link " + path);
    }
    return true;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    failErr("rename " + path);
  }
  return true;
}

}  // namespace

std::string FileSecretStore::defaultRoot() {
  if (const char* p = std::getenv("NERAVEL_SECRETS"); p && *p) return p;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::string(x) + "/neravel/secrets";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/neravel/secrets";
}

FileSecretStore::FileSecretStore(std::string root) : root_(std::move(root)) {}

std::string FileSecretStore::dir(const std::string& group, const std::string& service, bool create) {
  std::string d = root_ + "/" + hexName(group) + "/" + hexName(service);
  if (create) makeDirs(d);
  return d;
}

std::optional<Bytes> FileSecretStore::read(const std::string& group, const std::string& service,
                                           const std::string& account) {
  std::lock_guard lk(mu_);
  std::string path = dir(group, service, false) + "/" + hexName(account);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    failErr("open " + path);
  }
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      failErr("read " + path);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

bool FileSecretStore::add(const std::string& group, const std::string& service, const std::string& account,
                          const Bytes& data) {
  std::lock_guard lk(mu_);
  return writeFile(dir(group, service, true) + "/" + hexName(account), data, true);
}

bool FileSecretStore::update(const std::string& group, const std::string& service, const std::string& account,
                             const Bytes& data) {
  std::lock_guard lk(mu_);
  std::string path = dir(group, service, true) + "/" + hexName(account);
  if (::access(path.c_str(), F_OK) != 0) return false;
  return writeFile(path, data, false);
}

bool FileSecretStore::remove(const std::string& group, const std::string& service, const std::string& account) {
  std::lock_guard lk(mu_);
  std::string path = dir(group, service, false) + "/" + hexName(account);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  failErr("unlink " + path);
}

void FileSecretStore::removeAll(const std::string& group, const std::string& service) {
  std::lock_guard lk(mu_);
  std::string d = dir(group, service, false);
  DIR* dp = ::opendir(d.c_str());
  if (!dp) {
    if (errno == ENOENT) return;
    failErr("opendir " + d);
  }
  while (dirent* e = ::readdir(dp)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlink((d + "/" + name).c_str()) != 0 && errno != ENOENT) {
      ::closedir(dp);
      failErr("unlink " + name);
    }
  }
  ::closedir(dp);
}

void MemorySecretStore::fail() {
  if (failing) throw SecretStoreError("secret store unavailable");
}

std::optional<Bytes> MemorySecretStore::read(const std::string& g, const std::string& s, const std::string& a) {
  std::lock_guard lk(mu_);
  fail();
  auto it = items_.find({g, s, a});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

bool MemorySecretStore::add(const std::string& g, const std::string& s, const std::string& a, const Bytes& d) {
  std::lock_guard lk(mu_);
  fail();
  return items_.emplace(std::make_tuple(g, s, a), d).second;
}

bool MemorySecretStore::update(const std::string& g, const std::string& s, const std::string& a, const Bytes& d) {
  std::lock_guard lk(mu_);
  fail();
  auto it = items_.find({g, s, a});
  if (it == items_.end()) return false;
  it->second = d;
  return true;
}

bool MemorySecretStore::remove(const std::string& g, const std::string& s, const std::string& a) {
  std::lock_guard lk(mu_);
  fail();
  return items_.erase({g, s, a}) > 0;
}

void MemorySecretStore::removeAll(const std::string& g, const std::string& s) {
  std::lock_guard lk(mu_);
  fail();
  std::erase_if(items_, [&](const auto& kv) { return std::get<0>(kv.first) == g && std::get<1>(kv.first) == s; });
}

}  // namespace nv::platform
