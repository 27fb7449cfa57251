#include "clients/linux/Platform/secrets/secret_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/hex.hpp"

namespace nv::platform {
namespace {

constexpr const char* kBelowHome = ".local/share/neravel/secrets";
// The leading dot keeps temporary files apart from items, whose names are hex digits or "-".
constexpr const char* kTempPrefix = ".tmp-";

// "ab" becomes "6162". The empty string becomes "-", which no hex name can equal, so an empty
// account still has a file of its own. Names double in length, so text over 127 bytes exceeds the
// usual 255-byte limit for a file name and the primitive reports failure.
std::string hexName(const std::string& s) {
  if (s.empty()) return "-";
  return hexEncode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Sole owner of a descriptor; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping leaves the old descriptor in the source, which closes it when destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An open directory, or why there is none: notFound (absent and not created) or failure.
struct Dir {
  Fd fd;
  SecretStatus status = SecretStatus::failure;
};

// Only the effective user may reach what lies inside.
bool privateDirectory(int fd) {
  struct stat st {};
  // Any group or other permission bit refuses the directory: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// name under at, created (0700) when asked; a symbolic link is refused, never followed.
Dir openStep(int at, const std::string& name, bool create) {
  Dir d;
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  d.fd = Fd(::openat(at, name.c_str(), flags));
  // errno is still that of openat here, since destroying an empty Fd makes no system call.
  if (!d.fd && errno == ENOENT) {
    if (!create) {
      d.status = SecretStatus::notFound;
      return d;
    }
    // EEXIST means another process created the name in between. Opening again with the same flags
    // applies the same refusal of links to whatever is there now.
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return d;
    d.fd = Fd(::openat(at, name.c_str(), flags));
  }
  if (d.fd) d.status = SecretStatus::success;
  return d;
}

// Used for group and service directories, which must be private each on their own. An existing
// directory with wider permissions is refused and not repaired.
Dir privateStep(int at, const std::string& name, bool create) {
  Dir d = openStep(at, name, create);
  if (d.fd && !privateDirectory(d.fd.get())) return Dir{Fd(), SecretStatus::failure};
  return d;
}

bool writeAll(int fd, const Bytes& data) {
  size_t off = 0;
  // write may take fewer bytes than asked: if 6 of 10 are taken, the next round offers the
  // remaining 4.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += size_t(n);
  }
  return true;
}

// A synced temporary file holding data, created exclusively under a name of its own per call.
std::optional<std::string> temporary(int dir, const Bytes& data) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t r[12];
    if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) return std::nullopt;
    // 12 random bytes give 24 hex digits after the prefix. A collision shows as EEXIST and is
    // tried again, up to 8 attempts in all.
    std::string name = kTempPrefix + hexName(std::string(reinterpret_cast<char*>(r), sizeof r));
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // Synced before it gets its final name, so that a crash cannot leave that name on data that
    // never reached the disk.
    if (!writeAll(fd.get(), data) || ::fsync(fd.get()) != 0) {
      ::unlinkat(dir, name.c_str(), 0);
      return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

// Holds the group's writer lock; every writer holds it while its temporary file exists, so a
// temporary file found under the lock was left by a writer that died.
class GroupLock {
 public:
  // flock belongs to the open file, and each GroupLock opens its own, so two threads of one
  // process exclude each other too. Blocks until the lock is free. Closing the descriptor releases
  // it. The lock file stays in place: deleting it would let two writers lock different files under
  // the same name.
  explicit GroupLock(int group) {
    Fd fd(::openat(group, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    fd_ = std::move(fd);
  }
  explicit operator bool() const { return bool(fd_); }

 private:
  Fd fd_;
};

std::vector<std::string> entries(int dir) {
  std::vector<std::string> out;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // stays open. Duplicates share one read position, hence the rewind before reading.
  int copy = ::dup(dir);
  if (copy < 0) return out;
  DIR* dp = ::fdopendir(copy);
  if (!dp) {
    ::close(copy);
    return out;
  }
  ::rewinddir(dp);
  while (dirent* e = ::readdir(dp)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(dp);
  return out;
}

// Call only under the GroupLock; without it, this would delete the file of a writer still at work.
void sweepTemporaries(int dir) {
  for (const auto& name : entries(dir))
    if (name.rfind(kTempPrefix, 0) == 0) ::unlinkat(dir, name.c_str(), 0);
}

// The account may be absent or empty here; primitives that need one test for it themselves.
bool usable(const SecretQuery& q) { return !q.group.empty() && !q.service.empty(); }

}  // namespace

FileSecretStore::FileSecretStore(std::string trusted, std::string below)
    : trusted_(std::move(trusted)), below_(std::move(below)) {
  // An empty or relative start clears trusted_, which makes openRoot fail and leaves path_ empty.
  if (trusted_.empty() || trusted_.front() != '/') {
    trusted_.clear();
    return;
  }
  path_ = trusted_ + (trusted_.back() == '/' ? "" : "/") + below_;
}

// Starts at "/" so that every step of the root is checked: "/srv/s" becomes "/" and "srv/s". The
// empty case is split off because substr(1) on an empty string throws.
FileSecretStore::FileSecretStore(std::string root)
    : FileSecretStore(root.empty() || root.front() != '/' ? std::string() : std::string("/"),
                      root.empty() ? std::string() : root.substr(1)) {}

FileSecretStore FileSecretStore::forHome(const std::string& home) { return FileSecretStore(home, kBelowHome); }

FileSecretStore::FileSecretStore() : FileSecretStore([] {
  const char* home = std::getenv("HOME");
  return forHome(home ? home : "");
}()) {}

// Returns a descriptor the caller must close, -1 when a step is absent and create is false, or -2
// when the root is refused or fails.
int FileSecretStore::openRoot(bool create) const {
  if (trusted_.empty()) return -2;
  Fd cur(::open(trusted_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return -2;
  size_t i = 0;
  bool any = false;
  // "a//b" yields the steps "a", "" and "b", and the empty one is skipped. i ends one past the
  // size, which stops the loop after the last step.
  while (i <= below_.size()) {
    size_t j = below_.find('/', i);
    if (j == std::string::npos) j = below_.size();
    std::string step = below_.substr(i, j - i);
    i = j + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") return -2;
    Dir d = openStep(cur.get(), step, create);
    if (!d.fd) return d.status == SecretStatus::notFound ? -1 : -2;
    cur = std::move(d.fd);
    any = true;
  }
  // Only the last directory must be private, since steps such as .local may be readable by others.
  // A path without any real step is refused, so the trusted start itself never serves as the root.
  if (!any || !privateDirectory(cur.get())) return -2;
  // cur closes its own descriptor on return, so the caller gets a duplicate.
  int fd = ::dup(cur.get());
  return fd < 0 ? -2 : fd;
}

// Takes no lock: once the item is open, a concurrent rename or unlink changes only the name, and
// the old bytes stay readable to the end. An empty result stands for failure, the default status.
SecretRead FileSecretStore::read(const SecretQuery& q) {
  if (!usable(q) || !q.account) return {};
  int r = openRoot(false);
  if (r == -1) return {SecretStatus::notFound, {}};
  if (r < 0) return {};
  Fd root(r);
  Dir group = privateStep(root.get(), hexName(q.group), false);
  if (!group.fd) return {group.status, {}};
  Dir service = privateStep(group.fd.get(), hexName(q.service), false);
  if (!service.fd) return {service.status, {}};
  // Non-blocking, so that a planted FIFO cannot hold the caller.
  Fd fd(::openat(service.fd.get(), hexName(*q.account).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? SecretRead{SecretStatus::notFound, {}} : SecretRead{};
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  Bytes out;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  // A file without bytes is an item without data.
  if (out.empty()) return {SecretStatus::success, std::nullopt};
  return {SecretStatus::success, std::move(out)};
}

SecretStatus FileSecretStore::add(const SecretQuery& q, const Bytes& data) {
  if (!usable(q) || !q.account) return SecretStatus::failure;
  int r = openRoot(true);
  if (r < 0) return SecretStatus::failure;
  Fd root(r);
  // The group directory must exist before the lock, because the lock file lives inside it.
  Dir group = privateStep(root.get(), hexName(q.group), true);
  if (!group.fd) return SecretStatus::failure;
  GroupLock lock(group.fd.get());
  if (!lock) return SecretStatus::failure;
  Dir service = privateStep(group.fd.get(), hexName(q.service), true);
  if (!service.fd) return SecretStatus::failure;
  int dir = service.fd.get();
  sweepTemporaries(dir);
  auto tmp = temporary(dir, data);
  if (!tmp) return SecretStatus::failure;
  // link(2) never replaces: an existing item stays, and EEXIST is the duplicate outcome.
  int linked = ::linkat(dir, tmp->c_str(), dir, hexName(*q.account).c_str(), 0);
  // Saved at once, because the unlink that follows may overwrite errno.
  int e = errno;
  ::unlinkat(dir, tmp->c_str(), 0);
  if (linked != 0) return e == EEXIST ? SecretStatus::duplicate : SecretStatus::failure;
  ::fsync(dir);
  return SecretStatus::success;
}

// Creates no directories: an absent root, group or service means there is no item to update.
SecretStatus FileSecretStore::update(const SecretQuery& q, const Bytes& data) {
  if (!usable(q) || !q.account) return SecretStatus::failure;
  int r = openRoot(false);
  if (r == -1) return SecretStatus::notFound;
  if (r < 0) return SecretStatus::failure;
  Fd root(r);
  Dir group = privateStep(root.get(), hexName(q.group), false);
  if (!group.fd) return group.status;
  GroupLock lock(group.fd.get());
  if (!lock) return SecretStatus::failure;
  Dir service = privateStep(group.fd.get(), hexName(q.service), false);
  if (!service.fd) return service.status;
  int dir = service.fd.get();
  std::string item = hexName(*q.account);
  struct stat st {};
  // rename would create a missing item, so its presence is tested first. The lock keeps other
  // writers from removing it between this test and the rename.
  if (::fstatat(dir, item.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? SecretStatus::notFound : SecretStatus::failure;
  sweepTemporaries(dir);
  auto tmp = temporary(dir, data);
  if (!tmp) return SecretStatus::failure;
  if (::renameat(dir, tmp->c_str(), dir, item.c_str()) != 0) {
    ::unlinkat(dir, tmp->c_str(), 0);
    return SecretStatus::failure;
  }
  ::fsync(dir);
  return SecretStatus::success;
}

// Without an account, every item of the service goes; the service directory itself stays. A
// failure partway leaves the items already deleted gone.
SecretStatus FileSecretStore::remove(const SecretQuery& q) {
  if (!usable(q)) return SecretStatus::failure;
  int r = openRoot(false);
  if (r == -1) return SecretStatus::notFound;
  if (r < 0) return SecretStatus::failure;
  Fd root(r);
  Dir group = privateStep(root.get(), hexName(q.group), false);
  if (!group.fd) return group.status;
  GroupLock lock(group.fd.get());
  if (!lock) return SecretStatus::failure;
  Dir service = privateStep(group.fd.get(), hexName(q.service), false);
  if (!service.fd) return service.status;
  int dir = service.fd.get();
  sweepTemporaries(dir);
  bool removed = false;
  if (q.account) {
    if (::unlinkat(dir, hexName(*q.account).c_str(), 0) != 0)
      return errno == ENOENT ? SecretStatus::notFound : SecretStatus::failure;
    removed = true;
  } else {
    for (const auto& name : entries(dir)) {
      // Item names never begin with a dot, so dot files are not counted as removed items.
      if (name.front() == '.') continue;
      if (::unlinkat(dir, name.c_str(), 0) == 0) removed = true;
      else if (errno != ENOENT) return SecretStatus::failure;
    }
  }
  ::fsync(dir);
  return removed ? SecretStatus::success : SecretStatus::notFound;
}

// Expects lk held and returns with it held, but may release it in between, so callers look at
// items_ only afterwards. No value means the primitive should do its real work.
std::optional<SecretRead> MemorySecretStore::scripted(SecretPrimitive p, std::unique_lock<std::mutex>& lk) {
  calls_.push_back(p);
  if (auto it = before_.find(p); it != before_.end() && !it->second.empty()) {
    // Taken off the queue before it runs, so an action that calls the same primitive does not
    // start itself again. The lock is released because the action may call this store, and mu_ is
    // not recursive.
    auto action = std::move(it->second.front());
    it->second.pop_front();
    lk.unlock();
    action(*this);
    lk.lock();
  }
  // Comes before the script, so scripted outcomes stay queued while failing is set.
  if (failing) return SecretRead{};
  if (auto it = script_.find(p); it != script_.end() && !it->second.empty()) {
    auto out = std::move(it->second.front());
    it->second.pop_front();
    return out;
  }
  return std::nullopt;
}

SecretRead MemorySecretStore::read(const SecretQuery& q) {
  std::unique_lock lk(mu_);
  if (auto s = scripted(SecretPrimitive::read, lk)) return *s;
  if (!q.account) return {};
  auto it = items_.find({q.group, q.service, *q.account});
  if (it == items_.end()) return {SecretStatus::notFound, {}};
  return {SecretStatus::success, it->second};
}

SecretStatus MemorySecretStore::add(const SecretQuery& q, const Bytes& d) {
  std::unique_lock lk(mu_);
  // Only the status of a scripted outcome matters here; its data is ignored, as in update and
  // remove.
  if (auto s = scripted(SecretPrimitive::add, lk)) return s->status;
  if (!q.account) return SecretStatus::failure;
  // emplace leaves an existing entry untouched and reports false, which gives the duplicate
  // outcome.
  return items_.emplace(std::make_tuple(q.group, q.service, *q.account), d).second ? SecretStatus::success
                                                                                    : SecretStatus::duplicate;
}

SecretStatus MemorySecretStore::update(const SecretQuery& q, const Bytes& d) {
  std::unique_lock lk(mu_);
  if (auto s = scripted(SecretPrimitive::update, lk)) return s->status;
  if (!q.account) return SecretStatus::failure;
  auto it = items_.find({q.group, q.service, *q.account});
  if (it == items_.end()) return SecretStatus::notFound;
  it->second = d;
  return SecretStatus::success;
}

SecretStatus MemorySecretStore::remove(const SecretQuery& q) {
  std::unique_lock lk(mu_);
  if (auto s = scripted(SecretPrimitive::remove, lk)) return s->status;
  // Both branches give the number of items erased: 0 or 1 with an account, and as many as the
  // service holds without one.
  size_t n = q.account ? items_.erase({q.group, q.service, *q.account}) : std::erase_if(items_, [&](const auto& kv) {
    return std::get<0>(kv.first) == q.group && std::get<1>(kv.first) == q.service;
  });
  return n > 0 ? SecretStatus::success : SecretStatus::notFound;
}

// Outcomes queue up per primitive and are used first in, first out, one per call.
void MemorySecretStore::script(SecretPrimitive p, SecretStatus status, std::optional<Bytes> data) {
  std::lock_guard lk(mu_);
  script_[p].push_back(SecretRead{status, std::move(data)});
}

void MemorySecretStore::before(SecretPrimitive p, std::function<void(MemorySecretStore&)> action) {
  std::lock_guard lk(mu_);
  before_[p].push_back(std::move(action));
}

std::vector<SecretPrimitive> MemorySecretStore::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::optional<Bytes> MemorySecretStore::peek(const std::string& g, const std::string& s, const std::string& a) const {
  std::lock_guard lk(mu_);
  auto it = items_.find({g, s, a});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Adds or overwrites without logging a call or using up a scripted outcome, so a before() action
// can use it to act as another writer.
void MemorySecretStore::put(const std::string& g, const std::string& s, const std::string& a, Bytes data) {
  std::lock_guard lk(mu_);
  items_[{g, s, a}] = std::move(data);
}

}  // namespace nv::platform
