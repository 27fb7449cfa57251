/*
 * Moves batches of equal-sized UDP packets through single system calls. A send first tries kernel
 * segmentation through a control message, then falls back to a loop of single sends; both paths
 * share sendOne. A process-wide flag remembers a device's refusal, so one EIO turns segmentation
 * off for every socket. A receive reports the packet size the kernel attached, which the header's
 * forEachSegment needs to split the buffer again.
 */
#include "core/net/udp_batch.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace nv::net {

using udp = boost::asio::ip::udp;

std::string udpWriteErrorText(const std::string& network, const std::string& local,
                              const std::string& remote, const std::string& syscall,
                              const std::error_code& code) {
  return "write " + network + " " + local + "->" + remote + ": " + syscall + ": " + code.message();
}

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

// Cleared when the device refuses segmentation; every send is single from then on.
std::atomic<bool> gsoUsable{true};

int sendOne(int fd, const udp::endpoint* to, const uint8_t* p, size_t n, size_t segment) {
  msghdr m{};
  iovec iov{const_cast<uint8_t*>(p), n};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (to) {
    m.msg_name = const_cast<void*>(static_cast<const void*>(to->data()));
    m.msg_namelen = static_cast<socklen_t>(to->size());
  }
  // The buffer is aligned because CMSG_FIRSTHDR hands back a cmsghdr pointer into it. The segment
  // size travels as 16 bits, the width the kernel expects for UDP_SEGMENT.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (segment) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  for (;;) {
    if (::sendmsg(fd, &m, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::error_code udpSendBatch(int fd, const udp::endpoint* to, std::span<const uint8_t> data, size_t segment) {
  if (data.empty()) return {};
  // Zero or an oversized segment means one packet. This also keeps the loop below moving, as a
  // step of zero would never end. With 3000 bytes and a segment of 1200, the packets are 1200,
  // 1200 and 600 bytes.
  if (segment == 0 || segment > data.size()) segment = data.size();
  auto dropped = [](int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; };
  if (segment < data.size() && gsoUsable.load(std::memory_order_relaxed)) {
    int e = sendOne(fd, to, data.data(), data.size(), segment);
    if (e == 0 || dropped(e)) return {};
    // EIO: the device cannot segment. EINVAL: this batch cannot be segmented (a segment
    // larger than the path, say); single sends then report what is really wrong.
    if (e == EIO) gsoUsable = false;
    if (e != EIO && e != EINVAL) return std::error_code(e, std::generic_category());
  }
  for (size_t off = 0; off < data.size(); off += segment) {
    int e = sendOne(fd, to, data.data() + off, std::min(segment, data.size() - off), 0);
    // A dropped packet does not stop the ones after it; any other error ends the batch with the
    // earlier packets already handled.
    if (e && !dropped(e)) return std::error_code(e, std::generic_category());
  }
  return {};
}

void udpEnableCoalescing(int fd) {
  int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
}

long udpReceive(int fd, std::span<uint8_t> buf, udp::endpoint* from, size_t& segment, std::error_code& ec) {
  segment = 0;
  msghdr m{};
  iovec iov{buf.data(), buf.size()};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  sockaddr_storage addr{};
  if (from) {
    m.msg_name = &addr;
    m.msg_namelen = sizeof addr;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &m, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = std::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, std::generic_category());
    return -1;
  }
  // The kernel attaches the size only to a coalesced read, as an int, unlike the 16 bits used for
  // sending. Without it segment stays 0.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      if (seg > 0) segment = static_cast<size_t>(seg);
    }
  }
  if (from) {
    std::memcpy(from->data(), &addr, std::min<size_t>(m.msg_namelen, sizeof addr));
    from->resize(m.msg_namelen);
  }
  ec = {};
  // Zero is a valid result here: an empty datagram, not an end of stream.
  return static_cast<long>(n);
}

}  // namespace nv::net
