/*
 * Lets one process per directory act as the running application and lets later starts ask it to
 * show its window. claim() checks the directory, takes a file lock that decides who is first, and
 * then opens a socket watched by a notifier on the Qt event loop. A later start calls
 * askToRaise(), which connects and waits for "ok"; on the first process's side accept() checks the
 * peer's user, answers and emits raiseRequested(). The lock outlasts the socket, so whoever holds
 * it may remove a socket file left behind.
 */
#include "clients/linux/App/window/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace nv::app {

namespace {

// A directory of ours: made when missing, never followed through a link, owned by this user and
// closed to everyone else.
bool ownDirectory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat describes a link itself, not its target, so a link to a directory fails the S_ISDIR
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // The mask covers group and others: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and is
  // refused.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // Room must remain for the closing zero: with Linux's 108-byte sun_path the longest path is 107
  // bytes. Cutting it short would name another file.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool samePeer(int fd) {
  ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace

std::filesystem::path SingleInstance::defaultDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, since it would give each working directory its own lock.
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "neravel";
  return std::filesystem::path("/tmp") / ("neravel-" + std::to_string(::geteuid()));
}

SingleInstance::SingleInstance(std::filesystem::path directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {}

SingleInstance::~SingleInstance() {
  // The notifier goes before its descriptor is closed, and the lock goes last: while it is held no
  // new start can create a socket at this path, so the unlink cannot remove a successor's.
  notifier_.reset();
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(socketPath().c_str());
  }
  if (lock_ >= 0) ::close(lock_);
}

SingleInstance::Claim SingleInstance::claim() {
  if (!ownDirectory(directory_)) return Claim::unusable;
  auto lockPath = directory_ / "app.lock";
  lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ < 0) return Claim::unusable;
  if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    // Read before close(), which may overwrite errno.
    bool held = errno == EWOULDBLOCK;
    ::close(lock_);
    lock_ = -1;
    return held ? Claim::running : Claim::unusable;
  }
  // Holding the lock, any socket left here is a dead process's.
  sockaddr_un addr;
  // From here on each failure still returns first: the lock alone decides that, and without a
  // socket later starts merely get no answer.
  if (!socketAddress(socketPath(), addr)) return Claim::first;
  ::unlink(socketPath().c_str());
  // Non-blocking, so that the loop in accept() ends when no connection is waiting instead of
  // stalling the event loop.
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) return Claim::first;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socketPath().c_str(), 0600) != 0 ||
      ::listen(listen_, 8) != 0) {
    ::close(listen_);
    listen_ = -1;
    return Claim::first;
  }
  notifier_ = std::make_unique<QSocketNotifier>(listen_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
  return Claim::first;
}

// Every connection of this user is one request; it is answered and closed at once.
void SingleInstance::accept() {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    bool ours = samePeer(fd);
    // MSG_NOSIGNAL turns a peer that has already gone into an error; a SIGPIPE would end the
    // application.
    if (ours) (void)!::send(fd, "ok\n", 3, MSG_NOSIGNAL);
    ::close(fd);
    // Emitted after the close, so a slow handler does not hold up the peer.
    if (ours) emit raiseRequested();
  }
}

bool SingleInstance::askToRaise(std::chrono::milliseconds wait) {
  sockaddr_un addr;
  if (!socketAddress(socketPath(), addr)) return false;
  const auto end = std::chrono::steady_clock::now() + wait;
  do {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char reply[8];
      pollfd p{fd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Waits at least 100 ms even when less is left, so a late connection still gets a chance and
      // the call can overrun the limit a little.
      bool answered = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 100))) == 1 &&
                      ::recv(fd, reply, sizeof reply, 0) >= 2 && std::memcmp(reply, "ok", 2) == 0;
      ::close(fd);
      if (answered) return true;
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace nv::app
