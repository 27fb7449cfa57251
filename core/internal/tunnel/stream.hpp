// The HTTP/2 stream tunnel: one long POST to "/v1/stream" whose request body carries the
// client's packets and whose response body carries the server's, each framed by its length.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/internal/tunnel/lease.hpp"
#include "core/net/tls.hpp"
#include "core/session/session.hpp"

namespace nv::tunnel {

using namespace std::chrono_literals;

// The packet-device shape of this package: the engine's Session.
using Stream = core::Session;

// Every timer of a stream session; tests shorten them.
struct Timeouts {
  std::chrono::nanoseconds connect = 15s;
  std::chrono::nanoseconds keepAlive = 30s;
  std::chrono::nanoseconds handshake = 10s;
  std::chrono::nanoseconds headers = 20s;
  std::chrono::nanoseconds pingIdle = 35s;     // no frame for this long: send a ping
  std::chrono::nanoseconds pingTimeout = 15s;  // unanswered ping: the connection is lost
  std::chrono::nanoseconds writeStall = 30s;   // a socket write without progress
};

inline constexpr size_t kMaxResponseHeaderBytes = 16384;

struct DialParams {
  std::string origin;
  std::string token;
  std::string trustPEM;  // root certificates replacing the system roots; empty: system roots
  // Used for every TCP connection when set; otherwise a dialer with `control` on each socket.
  net::DialContextFunc dial;
  SocketControl control;
  // Told the TLS state of the established connection.
  std::function<void(const net::TLSState&)> onTLS;
  std::vector<uint8_t> echConfigList;  // non-empty: ECH is offered and required
  // When set, a v2 address lease is requested and the record filled on success.
  AddressLease* lease = nullptr;
  Timeouts timeouts;
};

// The context's end, at any later time, closes the returned stream.
boost::asio::awaitable<Result<std::shared_ptr<Stream>>> DialWithLease(ContextPtr ctx, DialParams params);

}  // namespace nv::tunnel
