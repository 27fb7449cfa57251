// The engine's one TCP dialer and the control run on every socket it opens towards the
// outside. The dialer reports where a dial stopped; each caller words its own errors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/context.hpp"
#include "core/base/error.hpp"

namespace nv {

// Run on each new socket before any packet is sent (binding it to an interface, for one): the
// network ("tcp", "udp", "icmp"), the address it is for, and the descriptor.
using SocketControl = std::function<Error(std::string_view network, std::string_view address, int fd)>;

struct TCPDialOptions {
  std::chrono::nanoseconds timeout{0};    // for each address tried; 0: none
  std::chrono::nanoseconds keepAlive{0};  // idle time and probe interval, whole seconds (at least 1); 0: off
  bool noDelay = false;                   // set on the connected socket
  SocketControl control;                  // called with "tcp" and "host:port"
};

// Where a dial to one address stopped.
struct TCPDialFailure {
  enum class Step {
    socket,   // err: the system error of socket()
    control,  // err: the control's refusal, as returned
    timeout,  // the options' time-out passed
    ended,    // err: the context's error; no further address is tried
    connect,  // err: code with "connect"
  };
  Step step = Step::connect;
  Error err;
  std::error_code code;  // socket, connect
  boost::asio::ip::tcp::endpoint remote;
};

struct TCPDial {
  std::unique_ptr<boost::asio::ip::tcp::socket> socket;
  TCPDialFailure failure;  // of the last address tried, when there is no socket
};

// Non-blocking connects to each remote in turn until one answers; every failure but the end of
// ctx moves on to the next. The socket is made close-on-exec, of the remote's family; the
// control runs before the keep-alive options and the connect. At least one remote.
boost::asio::awaitable<TCPDial> connectTCP(ContextPtr ctx, std::vector<boost::asio::ip::tcp::endpoint> remotes,
                                           TCPDialOptions options);

}  // namespace nv
