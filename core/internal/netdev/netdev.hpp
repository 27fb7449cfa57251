// Sockets bound to the physical interface, and the direct ICMP echo over such a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/context.hpp"
#include "core/base/dial.hpp"
#include "core/base/error.hpp"
#include "core/base/ip.hpp"

namespace nv::netdev {

inline const Error ErrNetworkDown = makeError(std::make_error_code(std::errc::network_down), "bind");
inline const Error ErrFamily = makeError(std::make_error_code(std::errc::address_family_not_supported), "bind");

// Binds fd to the interface index. Index 0 means no physical interface is known: the network-
// down error, and the socket is not touched (the kernel would read 0 as "unbind").
Error bindToInterface(int fd, uint32_t index);

// Whether a datagram from sender answers the echo request sent to dst; on a match, offset
// receives where the ICMP message starts (past an IPv4 header the kernel left in place).
bool echoReplyMatches(const IPAddr& dst, const IPAddr& sender, std::span<const uint8_t> datagram,
                      std::span<const uint8_t> request, size_t* offset = nullptr);

// Sends an ICMP echo request over an unprivileged datagram ICMP socket that control binds,
// and waits for the matching reply (without IP header) until ctx ends.
boost::asio::awaitable<Result<std::vector<uint8_t>>> echo(ContextPtr ctx, IPAddr dst,
                                                           std::vector<uint8_t> request, SocketControl control);

// A TCP connection over a socket that control prepared before any packet is sent; keep-alive
// every 30 s; the connect gives up after timeout or when ctx ends.
boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ip::tcp::socket>>> dialTCP(
    ContextPtr ctx, AddrPort address, SocketControl control, std::chrono::milliseconds timeout);

}  // namespace nv::netdev
