// One user-space TCP/IP stack driven on the engine's executor: packets go in with `inject`,
// come out through `pump` only as fast as the link takes them, and the stack's flows are
// offered as stream and datagram connections. Everything runs on the executor's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/ip.hpp"
#include "core/base/packet_queue.hpp"
#include "core/base/waker.hpp"
#include "core/internal/netstack/stack.hpp"
#include "core/internal/netconn/conn.hpp"

namespace nv::netstack {

using Executor = boost::asio::io_context::executor_type;

inline constexpr size_t kLinkQueue = 128;    // packets between the stack and its pump
inline constexpr size_t kMaxRequests = 128;  // TCP connection requests held at once

inline const Error ErrConnectionReset = makeError("connection reset by peer");
inline const Error ErrConnectionRefused = makeError("connection refused");
inline const Error ErrNoLocalAddress = makeError("no stack address of the destination's family");
inline const Error ErrDatagramTooLarge = makeError("datagram too large");

class Driver;

// A held connection request of the stack: refused with a reset, or accepted.
class TcpRequest {
 public:
  TcpRequest(std::shared_ptr<Driver> w, Handle h, FlowId f)
      : driver_(std::move(w)), h_(h), flow_(f) {}
  ~TcpRequest();
  TcpRequest(const TcpRequest&) = delete;
  TcpRequest& operator=(const TcpRequest&) = delete;

  const FlowId& flow() const { return flow_; }
  void refuse();
  // Sends the SYN-ACK; the connection is usable at once (writes wait for the handshake).
  Result<netconn::ConnPtr> accept();

 private:
  std::shared_ptr<Driver> driver_;
  Handle h_;
  FlowId flow_;
  bool done_ = false;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  using TcpHandler = std::function<void(std::shared_ptr<TcpRequest>)>;
  // The first datagram of a flow that no connection holds, as a connection of its own; a
  // handler that does not want it closes it.
  using UdpHandler = std::function<void(const FlowId&, netconn::ConnPtr)>;
  using Sink = std::function<boost::asio::awaitable<Error>(Packet)>;

  // `promiscuous` accepts and answers for any destination; otherwise only `addresses`.
  static Result<std::shared_ptr<Driver>> create(Executor ex, size_t mtu, std::vector<IPAddr> addresses,
                                              bool promiscuous);
  ~Driver();

  // An inbound packet; the stack reads the family from the header.
  void inject(std::span<const uint8_t> packet);
  // Hands every outbound packet to fn, one at a time, until ctx ends or the driver closes (the
  // end-of-stream error) or fn fails (its error). One pump per driver.
  boost::asio::awaitable<Error> pump(ContextPtr ctx, Sink fn);
  // Ends every connection and the pump; later calls do nothing.
  void close();
  bool closed() const { return closed_; }

  void setTcpHandler(TcpHandler h) { tcp_ = std::move(h); }
  void setUdpHandler(UdpHandler h) { udp_ = std::move(h); }

  // Connections from the stack's own addresses (the remote stack's DNS through the tunnel).
  boost::asio::awaitable<Result<netconn::ConnPtr>> dialTCP(ContextPtr ctx, AddrPort to);
  Result<netconn::ConnPtr> dialUDP(AddrPort to);
  // A DialFunc over the two above.
  netconn::DialFunc dialer();

  Executor executor() const { return ex_; }
  Stack& stack() { return stack_; }
  Instant now() const { return std::chrono::steady_clock::now(); }
  // Runs the stack's output and events soon; coalesced.
  void kick();
  size_t connections() const { return streams_.size() + datagrams_.size(); }
  // Bytes a read of `c` would give at once when it is a stream of some driver; nullopt for
  // any other connection.
  static std::optional<size_t> buffered(const netconn::Conn& c);

  struct StreamConn;
  struct DatagramConn;

 private:
  friend class TcpRequest;
  Driver(Executor ex, Config c);
  void service();
  void dispatch(const Event& e);
  void armTimer();
  void flushOut();
  std::optional<IPAddr> localFor(const IPAddr& remote) const;
  std::shared_ptr<StreamConn> attachStream(Handle h);
  std::shared_ptr<DatagramConn> attachDatagram(Handle h);

  Executor ex_;
  Stack stack_;
  std::vector<IPAddr> addresses_;
  std::deque<Packet> link_;
  Waker pumpWaker_;
  boost::asio::steady_timer timer_;
  std::optional<Instant> armed_;
  bool scheduled_ = false;
  bool closed_ = false;
  TcpHandler tcp_;
  UdpHandler udp_;
  std::map<Handle, StreamConn*> streams_;
  std::map<Handle, DatagramConn*> datagrams_;
  std::map<Handle, bool> requests_;  // held, not yet accepted or refused
  uint16_t nextPort_ = 0;
};

}  // namespace nv::netstack
