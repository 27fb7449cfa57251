// The connection shape shared by the router's flows: streams and connected datagram sockets
// of the physical network, of the user-space stacks and of the DNS exchanges. Every call runs
// on the engine's one thread; a connection is never used from two threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/ip.hpp"
#include "core/net/tls.hpp"

namespace nv::netconn {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Conn {
 public:
  virtual ~Conn() = default;
  // Stream: at least one byte, 0 at the end of the stream. Datagram: one datagram, cut to the
  // buffer. A passed read deadline gives ErrDeadlineExceeded, a closed connection ErrClosed.
  virtual boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) = 0;
  // Stream: every byte or an error. Datagram: one datagram.
  virtual boost::asio::awaitable<Error> write(std::span<const uint8_t> bytes) = 0;
  // Absent: no deadline. A deadline set while a call waits applies to that call.
  virtual void setReadDeadline(Deadline at) = 0;
  virtual void setWriteDeadline(Deadline at) = 0;
  // Ends only the sending side; false when the connection has none to end (datagrams).
  virtual bool closeWrite() = 0;
  // Idempotent; waiting reads and writes end with ErrClosed.
  virtual void close() = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// (context, "tcp" or "udp", "host:port" with IPv6 hosts in brackets) -> connection.
using DialFunc = std::function<boost::asio::awaitable<Result<ConnPtr>>(ContextPtr, std::string, std::string)>;

}  // namespace nv::netconn
