/*
 * One thread waits on the listening socket and a wake pipe, and gives each admitted connection its
 * own detached thread, which cuts the byte stream into frames and passes the parsed requests to
 * the handler. The map of live channels and the per-user counts, both under one mutex, enforce the
 * limits and tell the destructor when the last connection thread is done. Shutdown relies on an
 * order: the accept thread ends first, then the channels are closed, then the map must run empty.
 */
#include "clients/linux/Platform/tunnel/host_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "clients/linux/Platform/settings/directories.hpp"

namespace nv::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

// The lock keeps a reply and an event sent from different threads from mixing their bytes. A
// failed write may have left part of a frame in the stream, so the connection is ended rather than
// used again.
bool HostChannel::send(const wire::Json& message) {
  std::lock_guard lk(mu_);
  if (!open_) return false;
  if (!io::writeFrame(fd_.fd, wire::serialize(message), wire::frameLimit)) {
    open_ = false;
    ::shutdown(fd_.fd, SHUT_RDWR);
    return false;
  }
  return true;
}

// Shuts the socket down but leaves the descriptor to fd_, so its number cannot be reused while
// another thread still polls it. The shutdown also wakes that poll.
void HostChannel::close() {
  std::lock_guard lk(mu_);
  if (!open_.exchange(false)) return;
  ::shutdown(fd_.fd, SHUT_RDWR);
}

HostServer::HostServer(fs::path path, Handler& handler, mode_t socketMode, mode_t dirMode, Limits limits)
    : path_(std::move(path)), handler_(handler), limits_(limits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path_.native();
  // One byte stays free for the terminating zero: with Linux's 108-byte sun_path, 107 bytes fit
  // and 108 are refused.
  if (s.empty() || s.size() >= sizeof addr.sun_path || s.find('\0') != std::string::npos)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
  std::memcpy(addr.sun_path, s.data(), s.size());
  settings::makeDirectories(path_.parent_path(), dirMode);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path counts as something other than a
  // socket.
  if (::lstat(path_.c_str(), &st) == 0) {
    // Only a socket left by an earlier host is replaced; anything else at the path is an error.
    if (!S_ISSOCK(st.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "socket path is taken");
    ::unlink(path_.c_str());
  }
  io::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) throwErrno("socket");
  // Bound with no access for anyone, then opened up: no peer can connect before the mode is set.
  mode_t old = ::umask(0777);
  int rc = ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::umask(old);
  if (rc != 0) {
    errno = e;
    throwErrno("bind");
  }
  if (::chmod(path_.c_str(), socketMode) != 0 || ::listen(listener.fd, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // unlink may change errno, so the cause is kept for throwErrno.
    e = errno;
    ::unlink(path_.c_str());
    errno = e;
    throwErrno("listen");
  }
  // The descriptor passes to the server; -1 keeps the local owner from closing it on return.
  listen_ = listener.fd;
  listener.fd = -1;
  thread_ = std::thread([this] { acceptLoop(); });
}

HostServer::~HostServer() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  std::unique_lock lk(mu_);
  stopping_ = true;
  for (auto& [p, w] : live_)
    if (auto c = w.lock()) c->close();
  // The wait releases mu_, which each connection thread needs to take itself out of live_.
  idle_.wait(lk, [&] { return live_.empty(); });
  lk.unlock();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void HostServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays readable, so do not spin on it.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto peer = io::peer(fd);
    if (!peer) {
      ::close(fd);
      continue;
    }
    // A peer that stops reading makes a send fail after this time instead of holding the sending
    // thread and the channel's lock.
    io::setSendTimeout(fd, std::chrono::seconds(5));
    auto channel = std::make_shared<HostChannel>(fd, *peer);
    {
      std::lock_guard lk(mu_);
      // Checked before the new connection is counted: with perUser at 16, a user's 17th connection
      // is closed.
      if (live_.size() >= limits_.connections || perUser_[peer->uid] >= limits_.perUser) {
        channel.reset();  // closes the connection
        continue;
      }
      live_[channel.get()] = channel;
      ++perUser_[peer->uid];
    }
    std::thread([this, channel] { serve(channel); }).detach();
  }
}

void HostServer::serve(std::shared_ptr<HostChannel> channel) {
  frame::Reader reader(wire::frameLimit);
  uint8_t buf[65536];
  // A peer may stay idle between requests (a subscription does), but a frame it began must
  // be finished within frameTime.
  std::optional<io::Clock::time_point> begun;
  while (channel->open()) {
    // One read can bring several frames, so buffered ones are handled before the thread polls
    // again.
    if (auto f = reader.next()) {
      begun.reset();
      try {
        auto request = wire::parse(*f);
        handler_.request(channel, request);
      } catch (...) {
        channel->close();
      }
      continue;
    }
    if (reader.broken()) break;
    if (reader.pending() == 0) begun.reset();
    else if (!begun) begun = io::Clock::now();
    int timeout = -1;
    if (begun) {
      // The time counts from when the frame was first seen unfinished: with a 10 s limit and 4 s
      // gone, poll waits at most 6000 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*begun + limits_.frameTime - io::Clock::now());
      if (left.count() <= 0) break;
      timeout = int(left.count());
    }
    pollfd p{channel->fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) continue;  // the deadline is checked above
    ssize_t r = ::recv(channel->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    if (!reader.feed({buf, size_t(r)})) break;
  }
  channel->close();
  std::lock_guard lk(mu_);
  live_.erase(channel.get());
  if (--perUser_[channel->peer().uid] == 0) perUser_.erase(channel->peer().uid);
  // Notified under the lock, so the destructor cannot go on and destroy idle_ during the call.
  if (live_.empty()) idle_.notify_all();
}

}  // namespace nv::platform
