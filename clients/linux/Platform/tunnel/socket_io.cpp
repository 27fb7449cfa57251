/*
 * Moves length-framed messages over connected Unix stream sockets and reports failure through
 * return values instead of exceptions. Reading combines poll with a frame reader that belongs to
 * the caller and keeps leftover bytes between calls, so one reader must stay with one connection.
 */
#include "clients/linux/Platform/tunnel/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nv::platform::io {

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

std::optional<Peer> peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The length check rejects an answer that did not fill the whole structure.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  Peer p{cred.pid, cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(64);
  // When the buffer is too small, the kernel fails with ERANGE and stores the needed size in glen:
  // 100 groups give 400 bytes, so the next try has room for 116. After another error the peer is
  // returned with no groups.
  for (int round = 0; round < 4; ++round) {
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      p.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(glen / sizeof(gid_t) + 16);
  }
  return p;
}

int connectTo(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path || s.find('\0') != std::string::npos) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, s.data(), s.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, which the caller reads for the reason.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

std::optional<frame::Bytes> readFrame(int fd, frame::Reader& reader, Clock::time_point deadline) {
  uint8_t buf[65536];
  for (;;) {
    if (auto f = reader.next()) return f;
    if (reader.broken()) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the cast to int in range; a later deadline just takes more rounds.
    int rc = ::poll(&p, 1, int(std::min<long long>(left, 60'000)));
    if (rc < 0 && errno != EINTR) return std::nullopt;
    if (rc <= 0) continue;
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return std::nullopt;
    if (!reader.feed({buf, size_t(r)})) return std::nullopt;
  }
}

bool writeFrame(int fd, const frame::Bytes& body, size_t limit) {
  auto f = frame::encode(body, limit);
  if (!f) return false;
  size_t off = 0;
  while (off < f->size()) {
    // send may take part of the frame, so the loop goes on from off. MSG_NOSIGNAL turns a vanished
    // peer into an error instead of a SIGPIPE that would end the process.
    ssize_t w = ::send(fd, f->data() + off, f->size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

void setSendTimeout(int fd, std::chrono::milliseconds t) {
  // 1500 ms become 1 s and 500000 µs. To the kernel, zero means no time limit.
  timeval tv{time_t(t.count() / 1000), suseconds_t(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace nv::platform::io
