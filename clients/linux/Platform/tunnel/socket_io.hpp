// Blocking frame I/O on Unix stream sockets with deadlines, for both ends of the host socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "clients/linux/Platform/tunnel/frame.hpp"

namespace nv::platform::io {

using Clock = std::chrono::steady_clock;

// Owns a descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The credentials of a connected peer, taken by the kernel when it connected.
std::optional<Peer> peer(int fd);

// Connects to the socket; errno tells why not (-1).
int connectTo(const std::filesystem::path& path);

// The next frame before the deadline; none on end of stream, error, time-out or a broken frame.
std::optional<frame::Bytes> readFrame(int fd, frame::Reader& reader, Clock::time_point deadline);
// Writes the frame whole; false on error or when the body is above the limit.
bool writeFrame(int fd, const frame::Bytes& body, size_t limit);

void setSendTimeout(int fd, std::chrono::milliseconds t);

}  // namespace nv::platform::io
