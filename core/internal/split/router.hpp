// The split router: a packet device between the operating system's packet flow and the tunnel
// session. Per packet it decides from the destination whether the traffic leaves directly
// (terminated in the local user-space stack and dialed again over the physical interface,
// DNS answered by the router itself, pings relayed) or goes into the tunnel unchanged.
//
// Everything of the router runs on its executor's one thread, except NetworkChanged and
// counters, which any thread may call, and Close, which waits for that thread when called
// from another.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/context.hpp"
#include "core/base/ip.hpp"
#include "core/base/task_group.hpp"
#include "core/internal/rupolicy/policy.hpp"
#include "core/internal/netconn/conn.hpp"
#include "core/internal/resolver/resolver.hpp"
#include "core/internal/split/alias_table.hpp"
#include "core/internal/netstack/driver.hpp"
#include "core/session/session.hpp"

namespace nv::split {

using Executor = boost::asio::io_context::executor_type;

inline constexpr size_t kTunnelQueue = 128;
// Turns of the thread a full tunnel queue gives its reader before a packet is dropped.
inline constexpr int kQueueTurns = 8;
inline constexpr size_t kFlowSlots = 256;
// Unreachable replies waiting for the device; beyond this they are dropped.
inline constexpr size_t kReplyBacklog = 64;

inline const Error ErrRouterSettings = makeError("split router needs DNS, rules and protected sockets");
inline const Error ErrExpiredAlias = makeError("expired direct DNS alias");
inline const Error ErrOutsidePolicy = makeError("destination outside direct policy");
inline const Error ErrNonpublicTarget = makeError("nonpublic direct destination");

// (context, destination, ICMP message from its type byte) -> the reply message.
using EchoFunc = std::function<boost::asio::awaitable<Result<std::vector<uint8_t>>>(
    ContextPtr, IPAddr, std::vector<uint8_t>)>;

// The base of a newly leased block of 256 alias offsets.
using ReserveFunc = std::function<Result<uint32_t>()>;

// The router's way to the physical network.
struct DevicePath {
  netconn::DialFunc Dial;  // required
  EchoFunc Echo;           // absent: pings to direct destinations go unanswered
  ReserveFunc Reserve;     // absent: the alias table counts from a random start
  // What Dial applies to its sockets; the DNS-over-HTTPS recovery dials through it too.
  SocketControl Control;
};

struct Counters {
  uint64_t direct_tcp = 0;
  uint64_t direct_udp = 0;
  uint64_t direct_dns = 0;
  uint64_t vpn_dns = 0;
  uint64_t vpn_packets = 0;
  std::array<uint64_t, 5> values() const { return {direct_tcp, direct_udp, direct_dns, vpn_dns, vpn_packets}; }
};

// Durations the engine never changes; tests shorten them.
struct Tuning {
  std::chrono::nanoseconds udpIdle = std::chrono::seconds(120);
  std::chrono::nanoseconds echoTimeout = std::chrono::seconds(3);
};

// (protocol, source port, destination port) of a packet that packet::Addresses accepted;
// a port of 0 means none was read.
std::tuple<uint8_t, uint16_t, uint16_t> ports(std::span<const uint8_t> packet);

class Router : public core::Session, public std::enable_shared_from_this<Router> {
 public:
  boost::asio::awaitable<Result<Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(Packet packet) override;
  Error Close() override;
  void NetworkChanged();
  Counters counters() const;
  // Replies of the router's own towards the device that it dropped because the device was
  // not taking them.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Until the pumps and every flow have ended (after Close, or after the router ended).
  boost::asio::awaitable<void> wait();
  size_t flows() const { return slots_; }

  ~Router() override;

 private:
  friend Result<std::shared_ptr<Router>> New(Executor, ContextPtr, std::shared_ptr<core::Session>, int,
                                             std::vector<IPAddr>, std::vector<IPAddr>,
                                             std::shared_ptr<const rupolicy::Policy>, DevicePath, Tuning);
  explicit Router(Executor ex, DevicePath path);
  enum { kDirectTCPIndex, kDirectUDPIndex, kDirectDNSIndex, kVpnDNSIndex, kVpnPacketsIndex };

  ContextPtr pathContext() const;
  boost::asio::awaitable<Error> write(Packet packet);
  Error queue(Packet packet);
  // queue() once the queue's reader had its turns when the queue is full.
  boost::asio::awaitable<Error> enqueue(Packet packet);
  bool acquire();
  void release();

  void start();
  boost::asio::awaitable<void> runPump(int which);
  boost::asio::awaitable<Error> readDevice();
  // Handles a packet from the device; true when it is for the tunnel (left to the caller).
  bool route(Packet& packet);
  void closeNow();

  // Direct flows.
  void handlers();
  boost::asio::awaitable<void> serveTCP(std::shared_ptr<netstack::TcpRequest> req);
  boost::asio::awaitable<void> serveUDP(ContextPtr ctx, netconn::ConnPtr conn, IPAddr address, uint16_t port);
  boost::asio::awaitable<Result<netconn::ConnPtr>> dialDirect(ContextPtr ctx, std::string network, IPAddr address,
                                                     uint16_t port);
  boost::asio::awaitable<void> relayDatagrams(netconn::ConnPtr local, netconn::ConnPtr direct);
  void unreachable(std::span<const uint8_t> packet, const IPAddr& sender, uint8_t protocol);
  void echo(std::span<const uint8_t> packet, const IPAddr& source, const IPAddr& destination);
  void reply(Packet packet);
  static boost::asio::awaitable<void> writeReplies(std::shared_ptr<Router> self);

  Executor ex_;
  std::shared_ptr<core::Session> dev_;
  std::shared_ptr<netstack::Driver> local_, remote_;
  std::vector<IPAddr> dns_;
  std::shared_ptr<const rupolicy::Policy> policy_;
  DevicePath path_;
  mutable std::mutex pathMu_;
  ContextPtr network_;
  Canceler endNetwork_;
  AddressTable aliases_;
  ContextPtr ctx_;
  Canceler cancel_;
  DoneRegistration ctxWatch_;
  std::deque<Packet> tunnel_;
  Waker tunnelWaker_;
  size_t slots_ = 0;
  bool closing_ = false;
  std::set<IPAddr> source_;
  std::set<IPAddr> directOnly_;
  std::once_flag once_;
  TaskGroup pumps_;
  Waker idle_;  // flows ended
  std::array<std::atomic<uint64_t>, 5> counters_{};
  std::deque<Packet> replies_;
  bool replying_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::unique_ptr<resolver::Resolver> resolver_;
  Tuning tuning_;
};

// Builds the router and starts its pumps. Call it on the executor's thread or before that
// thread runs.
Result<std::shared_ptr<Router>> New(Executor ex, ContextPtr ctx, std::shared_ptr<core::Session> device, int mtu,
                                    std::vector<IPAddr> assigned, std::vector<IPAddr> dns,
                                    std::shared_ptr<const rupolicy::Policy> policy, DevicePath path,
                                    Tuning tuning = {});

// Copies bytes between two streams until both directions end; a direction that ends cleanly
// closes only the sending side of its destination when it can, so the other goes on.
boost::asio::awaitable<void> relayTCP(netconn::ConnPtr local, netconn::ConnPtr direct);

// Closes the connection once ctx ends, unless the closer ran first; the closer closes it too.
class PathCloser {
 public:
  PathCloser() = default;
  PathCloser(Executor ex, const ContextPtr& ctx, netconn::ConnPtr conn);
  PathCloser(PathCloser&&) = default;
  PathCloser& operator=(PathCloser&&) = default;
  ~PathCloser() { close(); }
  void close();

 private:
  DoneRegistration reg_;
  netconn::ConnPtr conn_;
};
PathCloser closeWithPath(Executor ex, const ContextPtr& ctx, netconn::ConnPtr conn);

}  // namespace nv::split
