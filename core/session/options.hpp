// One connection attempt of the engine.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"
#include "core/net/tls.hpp"
#include "core/session/transport.hpp"

#include <boost/asio/ip/udp.hpp>

namespace nv::core {

// Carrier progress: transport, phase, session trace, elapsed time and the error, if any.
using CarrierFunc = std::function<void(Transport transport, const std::string& phase,
                                       const std::string& trace, std::chrono::milliseconds elapsed,
                                       const Error& err)>;

struct Options {
  // Used for every TCP connection when set; otherwise a dialer whose socket control runs on
  // every new socket before it connects (binding it to the physical interface).
  net::DialContextFunc DialContext;
  SocketControl Control;
  std::string Origin;
  std::string Token;
  std::string TrustPEM;  // empty: system roots
  std::string DialAddress;
  bool RequireECH = false;
  // None: no list; a present but empty list still puts ECH in use (and is refused).
  std::optional<std::vector<uint8_t>> ECHConfigList;
  TransportChoice Transport = TransportChoice::h2;
  std::vector<IPAddr> Assigned;
  bool DynamicAddress = false;
  // Opens the UDP socket of HTTP/3: (context, "udp4" or "udp6", local address).
  std::function<Result<std::shared_ptr<boost::asio::ip::udp::socket>>(const ContextPtr&, const std::string&,
                                                                       const std::string&)>
      ListenPacket;
  // Told the leased address after a leased connect.
  std::function<void(const IPAddr&)> OnLease;
  // Told the transport used and the time since the connect began.
  std::function<void(core::Transport transport, std::chrono::milliseconds elapsed)> OnConnect;
  CarrierFunc OnCarrier;
};

}  // namespace nv::core
