/*
 * Opens a TUN interface and moves whole packets through its non-blocking descriptor. read drains
 * what is queued into a batch, waitReadable sleeps until more arrives or the wake descriptor
 * fires, and write waits a limited time for room.
 */
#include "clients/linux/Tunnel/tun_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace nv::tunnel {

TunDevice::TunDevice(const std::string& pattern) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "/dev/net/tun");
  ifreq ifr{};
  // IFF_NO_PI leaves out the four-byte prefix, so a read starts with the IP header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "TUNSETIFF");
  }
  // The kernel writes back the name it chose: "nvtun%d" may become "nvtun0".
  name_ = ifr.ifr_name;
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

// True when the queue is empty or the batch full; after false the batch may still hold packets.
bool TunDevice::read(PacketBatch& batch) {
  while (batch.size() < batch.capacity()) {
    auto room = batch.room();
    ssize_t n = ::read(fd_, room.data(), room.size());
    if (n > 0) {
      batch.commit(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
  return true;
}

bool TunDevice::write(std::span<const uint8_t> packet) {
  // Twenty waits of 50 ms limit a full queue to about one second.
  for (int busy = 0; busy < 20;) {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The device's queue is full: wait for room rather than lose the packet.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) return false;
      ++busy;
      continue;
    }
    return false;
  }
  return false;
}

bool TunDevice::waitReadable(int wake) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake descriptor is tested first, so it wins over waiting packets.
    if (rc < 0 || p[1].revents) return false;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (p[0].revents & POLLIN) return true;
  }
}

}  // namespace nv::tunnel
