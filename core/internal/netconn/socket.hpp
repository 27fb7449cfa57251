// Connections of the physical network: a TCP stream or a connected UDP socket over asio,
// with the socket control (the interface binding) applied before the connect.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/base/dial.hpp"
#include "core/internal/netconn/conn.hpp"

namespace nv::netconn {

// (ctx, "tcp" or "udp", "host:port" with a literal address) -> connection. A TCP connect
// gives up after `timeout`, or when ctx ends; TCP sockets keep alive every 30 s.
boost::asio::awaitable<Result<ConnPtr>> dialSocket(ContextPtr ctx, std::string network, std::string address,
                                                   SocketControl control,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A DialFunc over dialSocket with the control given.
DialFunc socketDialer(SocketControl control, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace nv::netconn
