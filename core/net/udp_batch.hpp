// UDP batch I/O on Linux: segmented sends (GSO) and coalesced reads (GRO) of QUIC packets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

namespace nv::net {

// The text a failed UDP send reports, as the socket layer writes it:
// "write udp4 127.0.0.1:5000->127.0.0.1:443: sendmsg: message too long".
std::string udpWriteErrorText(const std::string& network, const std::string& local,
                              const std::string& remote, const std::string& syscall,
                              const std::error_code& code);

// Sends packets of `segment` bytes each (the last may be shorter) that lie back to back in
// data: one system call where the kernel segments them (UDP GSO), else one per packet. A
// full socket buffer drops them silently, as a network would. to: null on a connected socket.
std::error_code udpSendBatch(int fd, const boost::asio::ip::udp::endpoint* to,
                             std::span<const uint8_t> data, size_t segment);
// Lets the kernel hand over several packets of one sender in one read (UDP GRO); best effort.
void udpEnableCoalescing(int fd);
// One non-blocking read into buf: its length, with segment set to the size of the packets it
// holds back to back (0: one packet); -1 with ec on error (would_block when nothing is queued).
long udpReceive(int fd, std::span<uint8_t> buf, boost::asio::ip::udp::endpoint* from, size_t& segment,
                std::error_code& ec);
// Calls f once per packet of a read made by udpReceive.
template <class F>
void forEachSegment(std::span<const uint8_t> data, size_t segment, F&& f) {
  if (segment == 0 || segment >= data.size()) {
    f(data);
    return;
  }
  for (size_t off = 0; off < data.size(); off += segment) f(data.subspan(off, std::min(segment, data.size() - off)));
}

}  // namespace nv::net
