/*
 * Carries datagrams between a client's UDP socket and its QuicConnection. A coroutine waits until
 * the socket is readable, drains it without blocking, splits each read into packets and feeds them
 * in, then calls received() so that the connection can answer the whole batch. Sends bypass the
 * coroutine and go straight to the socket. The coroutine shares the timer hold_ with resume() and
 * close(), which cut short a pause in reading. start() relies on the connected, non-blocking
 * socket that open() prepares.
 */
#include "core/net/quic_driver.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/quic.hpp"
#include "core/net/udp_batch.hpp"

namespace nv::net {

namespace asio = boost::asio;

Result<std::shared_ptr<QuicUdpDriver>> QuicUdpDriver::open(udp::socket socket, const udp::endpoint& remote) {
  boost::system::error_code ec;
  socket.connect(remote, ec);
  if (ec) return makeError(ec, "dial udp");
  // The read loop drains until a receive would block; on a blocking socket that last receive would
  // stall the executor's thread instead.
  socket.non_blocking(true, ec);
  udpEnableCoalescing(socket.native_handle());
  return std::make_shared<QuicUdpDriver>(std::move(socket));
}

QuicUdpDriver::QuicUdpDriver(udp::socket socket) : sock_(std::move(socket)), hold_(sock_.get_executor()) {}

QuicUdpDriver::udp::endpoint QuicUdpDriver::localEndpoint() const {
  boost::system::error_code ec;
  return sock_.local_endpoint(ec);
}

std::error_code QuicUdpDriver::send(std::span<const uint8_t> packets, size_t segment) {
  if (!sock_.is_open()) return std::make_error_code(std::errc::not_connected);
  return udpSendBatch(sock_.native_handle(), nullptr, packets, segment);
}

void QuicUdpDriver::start(std::shared_ptr<QuicConnection> conn) {
  asio::co_spawn(sock_.get_executor(), readLoop(std::move(conn)), asio::detached);
}

// The cancelled wait completes with an error that the loop discards, so reading goes on at once.
void QuicUdpDriver::resume() { hold_.cancel(); }

void QuicUdpDriver::close() {
  hold_.cancel();
  boost::system::error_code ec;
  sock_.close(ec);
}

asio::awaitable<void> QuicUdpDriver::readLoop(std::shared_ptr<QuicConnection> conn) {
  // Holds the driver, and with it the socket and timer, alive while the coroutine is suspended.
  auto keep = shared_from_this();
  std::vector<uint8_t> buf(65536);
  const int fd = sock_.native_handle();
  while (!conn->closed()) {
    auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (conn->closed() || ec == asio::error::operation_aborted) break;
    // Everything already queued goes in before anything is written, so that acknowledgements
    // batch; one read may hold many packets of the server.
    for (int i = 0; i < 64 && !conn->closed(); ++i) {
      if (conn->holdReading && conn->holdReading()) {
        // The reader of the datagrams already in has fallen behind: what is written meanwhile
        // goes out, and the next read waits for the reader (or the hold's end).
        conn->received();
        hold_.expires_after(QuicConnection::kReadHold);
        co_await hold_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (conn->closed()) break;
      }
      size_t segment = 0;
      std::error_code e;
      long n = udpReceive(fd, buf, nullptr, segment, e);
      if (n < 0) {
        // The queue is empty: leave the batch and let received() run below.
        if (e == std::errc::resource_unavailable_try_again) break;
        // The connection decides whether an error is fatal. If not, the retry uses up one of the
        // 64 rounds, so a repeating error cannot spin here forever.
        if (conn->readFailed(e)) co_return;
        continue;
      }
      forEachSegment({buf.data(), static_cast<size_t>(n)}, segment,
                     [&](std::span<const uint8_t> p) { conn->feed(p); });
    }
    if (!conn->closed()) conn->received();
  }
}

}  // namespace nv::net
