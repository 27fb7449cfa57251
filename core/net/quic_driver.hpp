// A QUIC client's UDP socket. The connection does no I/O of its own: this driver reads what
// arrives and feeds it in, and sends what the connection writes, as the server's dispatcher
// does for server connections. Internal to core/net.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/error.hpp"

namespace nv::net {

class QuicConnection;

class QuicUdpDriver : public std::enable_shared_from_this<QuicUdpDriver> {
 public:
  using udp = boost::asio::ip::udp;

  // Connects the socket to remote and makes it non-blocking, with coalesced reads.
  static Result<std::shared_ptr<QuicUdpDriver>> open(udp::socket socket, const udp::endpoint& remote);
  explicit QuicUdpDriver(udp::socket socket);

  udp::endpoint localEndpoint() const;
  // Packets of `segment` bytes back to back, as udpSendBatch takes them.
  std::error_code send(std::span<const uint8_t> packets, size_t segment);
  // Reads into conn until it closes.
  void start(std::shared_ptr<QuicConnection> conn);
  // Ends a wait of QuicConnection::holdReading early.
  void resume();
  void close();

 private:
  boost::asio::awaitable<void> readLoop(std::shared_ptr<QuicConnection> conn);

  udp::socket sock_;
  boost::asio::steady_timer hold_;
};

}  // namespace nv::net
