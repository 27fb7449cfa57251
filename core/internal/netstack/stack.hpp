// A user-space TCP/IP stack with one virtual interface and no I/O of its own: the owner
// feeds packets in with `input`, takes packets out with `poll` (only as many as its link
// has room for) and drives the timers with its own clock through `poll` and `nextDeadline`.
//
// TCP: held passive open for any address, active open, MSS from the MTU, window scaling,
// SACK (blocks for the out-of-order queue; the peer's blocks pick the holes retransmitted
// in fast recovery), RFC 6298 timer, NewReno fast retransmit and recovery, persist timer,
// RFC 6528 initial sequence numbers (a keyed hash of the flow plus a clock).
//
// Not supported: IP options (skipped), IPv6 jumbograms, TCP timestamps, urgent data (the
// pointer is ignored), path MTU discovery, delayed ACKs (ACKs are sent when the owner
// polls, once per batch), input of ICMP messages (only error messages are emitted), IPv6
// extension headers on output.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/base/ip.hpp"
#include "core/internal/netstack/reassembly.hpp"
#include "core/internal/netstack/wire.hpp"

namespace nv::netstack {

using Duration = std::chrono::nanoseconds;

// A flow as the operating system sees it: `local` is the stack's side (the address the
// system addressed), `remote` the system's own socket.
struct FlowId {
  IPAddr localAddr;
  uint16_t localPort = 0;
  IPAddr remoteAddr;
  uint16_t remotePort = 0;
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> localBytes() const;
  auto operator<=>(const FlowId&) const = default;
};

struct Config {
  size_t mtu = 1500;
  std::vector<IPAddr> addresses;  // accepted destinations unless promiscuous
  bool promiscuous = false;       // accept and answer for any destination
  size_t recvBuffer = 256 * 1024;
  size_t sendBuffer = 256 * 1024;
  size_t maxPending = 128;       // held connection requests
  size_t maxConnections = 1024;  // every TCP state but held requests
  size_t maxUdpFlows = 1024;
  size_t udpQueue = 64;         // datagrams waiting for the owner per flow
  size_t outputQueue = 128;     // control packets and datagrams waiting for the link
  Duration timeWait = std::chrono::seconds(30);
  Duration pendingTimeout = std::chrono::seconds(60);
  Duration finWait2Timeout = std::chrono::seconds(60);
  int maxRetransmits = 12;
  ReassemblyLimits reassembly{};
  uint64_t seed = 0;  // 0: random sequence-number key and ports; else repeatable ones
};

enum class TcpState {
  pending,  // SYN reported to the owner, handshake held
  synSent,
  synReceived,
  established,
  finWait1,
  finWait2,
  closing,
  timeWait,
  closeWait,
  lastAck,
  closed,
};

using Handle = uint32_t;

enum Events : uint32_t {
  kPending = 1,      // a new connection request: accept or refuse it
  kConnected = 2,    // handshake complete
  kReadable = 4,     // bytes or end of stream to read
  kWritable = 8,     // send buffer room
  kClosed = 16,      // the connection ended (gracefully or by timeout)
  kReset = 32,       // the peer reset it, or it was refused or timed out
  kDatagram = 64,    // UDP: datagrams waiting
  kNewFlow = 128,    // UDP: the first datagram of a flow
};

struct Event {
  Handle handle = 0;
  bool udp = false;
  uint32_t events = 0;
};

struct Counters {
  uint64_t packetsIn = 0, packetsOut = 0, dropped = 0, badChecksum = 0, retransmits = 0;
};

class Stack {
 public:
  explicit Stack(Config c);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // One inbound IP packet.
  void input(std::span<const uint8_t> packet, Instant now);
  // Runs due timers, then hands packets to `emit` until nothing is due or `emit` returns
  // false (the link has no room: the packet is kept and offered again on the next poll).
  void poll(Instant now, const std::function<bool(std::span<const uint8_t>)>& emit);
  // When `poll` must next run even without input.
  std::optional<Instant> nextDeadline() const;
  std::optional<Event> nextEvent();

  // TCP.
  const FlowId* flow(Handle h) const;
  std::optional<TcpState> state(Handle h) const;
  bool accept(Handle h, Instant now);  // sends the held SYN-ACK
  void refuse(Handle h);               // answers the held SYN with a reset
  std::optional<Handle> connect(const FlowId& f, Instant now);
  size_t read(Handle h, std::span<uint8_t> out);
  bool readClosed(Handle h) const;  // the peer's FIN was read past
  size_t readable(Handle h) const;  // bytes that `read` would give now
  size_t write(Handle h, std::span<const uint8_t> in);
  size_t writeRoom(Handle h) const;
  void shutdownWrite(Handle h);
  void abort(Handle h);
  // The owner is done with the handle: an open connection is reset, one whose sending side
  // is already shut finishes on its own.
  void release(Handle h);

  // UDP.
  const FlowId* udpFlow(Handle h) const;
  std::optional<std::vector<uint8_t>> udpRecv(Handle h);
  // Queues a datagram on a flow (fragmented to the MTU); false when the output queue is full.
  bool udpSend(Handle h, std::span<const uint8_t> payload);
  std::optional<Handle> udpOpen(const FlowId& f);
  void udpRelease(Handle h);

  // Queues an ICMP destination-unreachable (port unreachable) reply to `offending`.
  bool portUnreachable(std::span<const uint8_t> offending);

  const Counters& counters() const { return counters_; }
  size_t tcpCount() const;
  size_t udpCount() const;

  struct Conn;
  struct Udp;

 private:
  void inputIp(const wire::IpPacket& ip, Instant now);
  void inputTcp(const wire::IpPacket& ip, Instant now);
  void inputUdp(const wire::IpPacket& ip, Instant now);
  bool ours(const IPAddr& a) const;
  void queueControl(std::vector<uint8_t> p);
  void sendReset(const FlowId& f, const wire::TcpSegment& s);
  void resetConn(const Conn& c, uint32_t seq);
  void segment(Conn& c, const wire::TcpSegment& s, Instant now);
  // The steps of segment().
  void synSent(Conn& c, const wire::TcpSegment& s, Instant now);
  bool admit(Conn& c, const wire::TcpSegment& s, bool& ackOnly);
  bool acknowledge(Conn& c, const wire::TcpSegment& s, Instant now);
  void receive(Conn& c, const wire::TcpSegment& s, Instant now);
  void signal(Handle h, bool udp, uint32_t ev);
  void timers(Conn& c, Instant now);
  bool flush(Conn& c, Instant now, const std::function<bool(std::span<const uint8_t>)>& emit);
  void becomeClosed(Conn& c, uint32_t ev);
  void reap();
  uint32_t newIss(const FlowId& f, Instant now) const;

  Config cfg_;
  std::mt19937_64 rng_;  // ephemeral ports
  std::array<uint64_t, 2> issKey_{};
  Reassembler reasm_;
  Handle next_ = 1;
  std::map<Handle, std::unique_ptr<Conn>> conns_;
  std::map<FlowId, Handle> connByFlow_;
  std::map<Handle, std::unique_ptr<Udp>> udps_;
  std::map<FlowId, Handle> udpByFlow_;
  std::deque<std::vector<uint8_t>> control_;
  std::deque<std::pair<Handle, bool>> events_;  // handles with events not yet taken
  Handle rr_ = 0;  // round-robin start for output
  uint32_t ipId_ = 1;
  Counters counters_;
};

}  // namespace nv::netstack
