/*
 * Opens a TUN interface and moves IP packets through its descriptor. With offloads, read splits
 * each kernel frame into packets, and a batch write joins packets through the coalescer before
 * writeFrame sends them; without offloads one packet is one read or write. send does the waiting
 * and sorts errors into those that end the device and those that cost one frame. read works in
 * frame_, batch writes in coalescer_, frames_ and retry_, all without a lock, so two reads or two
 * batch writes must not overlap.
 */
#include "clients/linux/Shared/tun/device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace nv::tun {

TunDevice::TunDevice(const std::string& name, DeviceOptions options) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | (options.nonBlocking ? O_NONBLOCK : 0));
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "/dev/net/tun");
  ifreq ifr{};
  // IFF_NO_PI drops the kernel's protocol prefix, so without offloads a read starts directly at
  // the IP header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  // The zeroed ifr keeps the terminator, and a name longer than 15 characters is cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
    // close may overwrite errno, so it is saved first. The destructor does not run when a
    // constructor throws, hence the close here.
    int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "TUNSETIFF");
  }
  // The kernel writes the final name back, so "nvtun%d" may become "nvtun0".
  name_ = ifr.ifr_name;
  offload_ = options.offload;
  if (offload_) {
    int bytes = int(kVnetHeaderBytes);
    // A kernel without segmentation offload still takes our joined frames; it only sends
    // nothing but whole packets.
    if (::ioctl(fd_, TUNSETVNETHDRSZ, &bytes) != 0 ||
        (::ioctl(fd_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0 &&
         ::ioctl(fd_, TUNSETOFFLOAD, TUN_F_CSUM) != 0)) {
      int e = errno;
      ::close(fd_);
      throw std::system_error(e, std::generic_category(), "TUNSETOFFLOAD");
    }
    frame_.resize(kMaxFrame);
  }
  if (options.queueLength) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq q{};
    std::strncpy(q.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    q.ifr_qlen = int(options.queueLength);
    // Best effort: the device works with the kernel's length too.
    if (s >= 0 && ::ioctl(s, SIOCSIFTXQLEN, &q) != 0) {
    }
    if (s >= 0) ::close(s);
  }
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Relaxed order is enough for plain counters, but stats may catch them mid-update relative to each
// other.
void add(std::atomic<uint64_t>& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
}  // namespace

TunDevice::Stats TunDevice::stats() const {
  return {framesIn_.load(), packetsIn_.load(), framesOut_.load(), packetsOut_.load(), refused_.load(), undecoded_.load()};
}

bool TunDevice::read(PacketBuffer& packets, size_t maxReads) {
  const size_t before = packets.size();
  // Adds the counts on destruction, so that each way out of the loop below records what was read.
  struct Count {
    TunDevice& d;
    PacketBuffer& p;
    size_t before;
    size_t frames = 0;
    ~Count() {
      add(d.framesIn_, frames);
      add(d.packetsIn_, p.size() - before);
    }
  } count{*this, packets, before};
  for (size_t i = 0; i < maxReads; ++i) {
    ssize_t n;
    if (offload_) {
      n = ::read(fd_, frame_.data(), frame_.size());
      if (n > 0 && !splitFrame({frame_.data(), size_t(n)}, packets)) add(undecoded_, 1);
    } else {
      // Room for the largest packet is appended first and then cut to the bytes read, or removed
      // when nothing came, so no stale entry remains.
      auto room = packets.append(kMaxPacket);
      n = ::read(fd_, room.data(), room.size());
      if (n > 0) packets.shrinkLast(size_t(n));
      else packets.dropLast();
    }
    if (n > 0) {
      ++count.frames;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the queue is drained, which is success; end of file or another error means the
    // device failed.
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

TunDevice::Sent TunDevice::send(const iovec* pieces, int count) {
  // At most 20 waits of 50 ms, about one second, before the frame is given up as full. An
  // interrupted writev does not use up a turn.
  for (int busy = 0; busy < 20;) {
    if (::writev(fd_, pieces, count) >= 0) {
      add(framesOut_, 1);
      return Sent::written;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The device is full: wait for room rather than lose the packet.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) return Sent::failed;
      ++busy;
      continue;
    }
    // These errors count against the device and end the caller's work; others cost only this
    // frame.
    if (errno == EBADF || errno == EBADFD || errno == EIO) return Sent::failed;
    return Sent::refused;
  }
  return Sent::full;
}

bool TunDevice::writeFrame(std::span<const uint8_t> frame, bool joined) {
  iovec v{const_cast<uint8_t*>(frame.data()), frame.size()};
  Sent r = send(&v, 1);
  if (r == Sent::written) return true;
  if (r == Sent::failed) return false;
  if (r == Sent::refused && joined) {
    // Never lose a burst to a frame this kernel will not take: its packets one by one.
    retry_.clear();
    if (splitFrame(frame, retry_)) {
      bool ok = true;
      // The single-packet write does not touch retry_, so iterating over it stays valid, and it
      // counts its own refusals.
      for (size_t i = 0; i < retry_.size() && ok; ++i) ok = write(retry_[i]);
      return ok;
    }
  }
  add(refused_, 1);
  return true;
}

bool TunDevice::write(std::span<const std::span<const uint8_t>> packets) {
  if (!offload_) {
    for (auto p : packets)
      if (!writeFrame(p, false)) return false;
    add(packetsOut_, packets.size());
    return true;
  }
  if (packets.size() == 1) return write(packets[0]);
  add(packetsOut_, packets.size());
  frames_.clear();
  coalescer_.coalesce(packets, frames_);
  for (size_t i = 0; i < frames_.size(); ++i) {
    auto f = frames_[i];
    // Byte 1 of the virtio header is the segmentation type; anything but none marks a joined frame
    // that can be split again if refused.
    if (!writeFrame(f, f[1] != VnetHeader::kGsoNone)) return false;
  }
  return true;
}

bool TunDevice::write(std::span<const uint8_t> packet) {
  add(packetsOut_, 1);
  if (!offload_) return writeFrame(packet, false);
  // A lone packet: a zero header (no offload asked) in front, written with the packet.
  uint8_t header[kVnetHeaderBytes] = {};
  iovec v[2] = {{header, sizeof header}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  Sent r = send(v, 2);
  if (r == Sent::failed) return false;
  if (r != Sent::written) add(refused_, 1);
  return true;
}

bool TunDevice::waitReadable(int wake) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(p, wake >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    // wake is checked before the device, so a stop wins over waiting packets. Closing the other
    // end of a pipe counts as well, since any event on wake does.
    if (rc < 0 || (wake >= 0 && p[1].revents)) return false;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (p[0].revents & POLLIN) return true;
  }
}

}  // namespace nv::tun
