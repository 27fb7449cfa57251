// Path checks: an ICMP echo through the session to a managed gateway on the tunnel's own
// private network tells a silent path from a working one and measures the gateway ping.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "core/base/clock.hpp"
#include "core/base/context.hpp"
#include "core/base/ip.hpp"
#include "core/base/oneshot.hpp"
#include "core/base/packet_queue.hpp"

namespace nv::core {

template <class T>
using Chan = boost::asio::experimental::channel<void(boost::system::error_code, T)>;
using PacketChan = Chan<Packet>;
// What a check of the session's path found: none when its context ended first.
enum class PathVerdict { none, healthy, unresponsive, unsupported };
using VerdictChan = Chan<PathVerdict>;
// The verdict as the engine host's event log writes it ("" for none).
std::string pathVerdictWord(PathVerdict v);

inline constexpr auto kProbeTimeout = std::chrono::seconds(3);
inline constexpr auto kCheckPeriod = std::chrono::seconds(3);

// Global unicast (private ranges count), not IPv4-mapped, no zone.
bool validPeerAddress(const IPAddr& a);
// The managed gateway (base + 1 of the /24 or /64) of a private address, if any.
std::optional<IPAddr> LocalGateway(const IPAddr& a);
// The probe's source and gateway: the first IPv4 address with a gateway that is not itself
// assigned, else the first such IPv6 address.
std::optional<std::pair<IPAddr, IPAddr>> managedGateway(const std::vector<IPAddr>& assigned);

using PingCallback = std::function<void(std::optional<Clock::Duration> rtt, bool ok)>;

struct GatewayProbe {
  Packet request;                // the whole echo request packet
  std::vector<uint8_t> reply;    // the exact ICMP message expected back
  IPAddr source, gateway;
  Chan<Clock::TimePoint> sent;      // room for one
  Chan<Clock::TimePoint> received;  // room for one; the zero time: no reply will come

  GatewayProbe(const boost::asio::any_io_executor& ex) : sent(ex, 1), received(ex, 1) {}
  // Waits for the send and the reply and calls back once, unless ctx ends first.
  boost::asio::awaitable<void> report(ContextPtr ctx, std::shared_ptr<Clock> clock, PingCallback cb);
  // True when the packet from the tunnel is this probe's reply.
  bool isReply(const Packet& p) const;
};

std::shared_ptr<GatewayProbe> newGatewayProbe(const boost::asio::any_io_executor& ex, const IPAddr& source,
                                              const IPAddr& gateway);

class SessionPathCheck : public std::enable_shared_from_this<SessionPathCheck> {
 public:
  SessionPathCheck(std::shared_ptr<GatewayProbe> probe, std::shared_ptr<Clock> clock)
      : probe_(std::move(probe)), clock_(std::move(clock)) {}
  // A packet from the tunnel arrived.
  void received();
  // Unsupported at once unless the probe has been answered; else a check.
  std::shared_ptr<VerdictChan> start(ContextPtr ctx, std::shared_ptr<PacketChan> up);
  // Offers the probe and waits for any packet from the tunnel: healthy, unresponsive, or none
  // when ctx ends first.
  std::shared_ptr<VerdictChan> check(ContextPtr ctx, std::shared_ptr<PacketChan> up);

  std::atomic<bool> supported{false};
  const std::shared_ptr<GatewayProbe>& probe() const { return probe_; }

 private:
  boost::asio::awaitable<PathVerdict> verify(ContextPtr ctx, std::shared_ptr<PacketChan> up,
                                             std::shared_ptr<OneShot> listener);
  std::shared_ptr<GatewayProbe> probe_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<OneShot> listener_;
};

}  // namespace nv::core
