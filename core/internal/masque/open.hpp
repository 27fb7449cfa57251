// Opening a CONNECT-IP session over HTTP/3 (RFC 9484 with RFC 9297 datagrams and capsules) to
// the exit server's literal UDP address; in probe mode only proving that the server speaks
// CONNECT-IP-capable HTTP/3.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base/context.hpp"
#include "core/internal/masque/errors.hpp"
#include "core/internal/masque/stream.hpp"
#include "core/net/quic.hpp"

namespace nv::masque {

// Gives the UDP socket: (context, network "udp4"/"udp6", local address text).
using ListenFunc = std::function<Result<std::shared_ptr<boost::asio::ip::udp::socket>>(
    const ContextPtr&, const std::string&, const std::string&)>;

// What the caller may learn of the TLS session (the session trace is computed from it).
struct TLSState {
  std::string alpn;
  std::string serverName;
  bool echAccepted = false;
  std::function<std::optional<std::vector<uint8_t>>(std::string_view label, size_t length)> exportKeyingMaterial;
};

// Durations that tests shorten.
struct Timing {
  std::chrono::nanoseconds settingsDeadline = std::chrono::seconds(12);
  std::chrono::nanoseconds handshakeIdleTimeout = std::chrono::seconds(5);
};

struct OpenRequest {
  ContextPtr ctx;
  bool probe = false;
  std::string origin;
  std::string token;
  std::string dialAddress;
  const net::QuicTlsSettings* tls = nullptr;  // none: refused as an invalid profile
  std::vector<IPAddr> assigned;
  AddressLease* lease = nullptr;
  ListenFunc listen;
  std::function<void(const TLSState&)> onTLS;
  Timing timing;
};

// The session, or none in probe mode; or the classified error.
boost::asio::awaitable<Result<std::shared_ptr<Stream>>> open(OpenRequest req);

// The QUIC settings of every CONNECT-IP connection.
net::QuicConfig quicConfig(const Timing& t);

}  // namespace nv::masque
