// What the stack's two halves share: a TCP connection's state, sequence-number comparison and
// the TCP limits. stack.cpp dispatches packets and runs UDP; tcp.cpp runs the connections.
// Private to the package.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/internal/netstack/ring.hpp"
#include "core/internal/netstack/stack.hpp"

namespace nv::netstack {

using namespace std::chrono_literals;
using wire::kAck;
using wire::kFin;
using wire::kPsh;
using wire::kRst;
using wire::kSyn;

inline bool lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool le(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

inline constexpr Duration kMinRto = 200ms, kMaxRto = 60s, kInitialRto = 1s;
inline constexpr size_t kMaxOutOfOrder = 512;  // queued segments per connection
// The largest window the peer can offer (65,535 << 14): a congestion window past it buys
// nothing, and a bound keeps a long lossless transfer from growing it without end.
inline constexpr uint64_t kMaxCwnd = uint64_t(65535) << 14;
// Above this many connections drained buffers give their storage back: memory then follows
// the bytes in flight, not the connection count. Below it, a busy connection keeps its
// storage rather than growing it again for every burst.
inline constexpr size_t kTrimAbove = 16;

struct Stack::Conn {
  Conn(Handle h, FlowId f, const Config& c) : h(h), f(f), sendBuf(c.sendBuffer), recvBuf(c.recvBuffer) {}
  Handle h;
  FlowId f;
  TcpState st = TcpState::closed;
  bool attached = true;
  uint32_t iss = 0, irs = 0;
  uint32_t sndUna = 0, sndNxt = 0, sndMax = 0, sndWnd = 0, sndWl1 = 0, sndWl2 = 0;
  uint8_t sndScale = 0, rcvScale = 0;
  bool wsOk = false, sackOk = false;
  uint32_t mss = 536;
  Ring sendBuf;
  bool finQueued = false;
  Ring recvBuf;
  uint32_t rcvNxt = 0;
  uint64_t rcvOff = 0;  // stream offset of rcvNxt (not counting the FIN)
  std::map<uint64_t, std::vector<uint8_t>> ooo;
  uint64_t lastOoo = 0;
  std::optional<uint64_t> finOff;
  bool finRcvd = false;
  bool detachTimer = false;  // released in FIN-WAIT-2: bound the wait from the next poll
  size_t lastAdvFree = 0;
  bool ackNow = false, synDue = false, retransmitOne = false;
  std::optional<Instant> rtoAt, persistAt, closeAt;
  Duration srtt{}, rttvar{}, rto = kInitialRto, persistIv = kInitialRto;
  bool haveRtt = false;
  int retries = 0;
  int probes = 0;  // zero-window probes since the peer last acknowledged anything
  std::optional<std::pair<uint32_t, Instant>> timed;
  uint64_t cwnd = 0, ssthresh = UINT64_MAX;
  uint32_t recover = 0;
  int dupAcks = 0;
  bool recovery = false;
  // What the peer reported holding above sndUna (sorted, disjoint), and how far this
  // recovery has retransmitted the holes between.
  std::vector<std::pair<uint32_t, uint32_t>> sacked;
  uint32_t rexmitNext = 0;
  uint32_t ev = 0;
  bool queued = false;

  bool synAcked() const {
    return st != TcpState::pending && st != TcpState::synSent && st != TcpState::synReceived;
  }
  uint32_t bufSeq() const { return synAcked() ? sndUna : sndUna + 1; }
  uint32_t finSeq() const { return bufSeq() + uint32_t(sendBuf.size()); }
  bool finAcked() const { return finQueued && synAcked() && sndUna == finSeq() + 1; }
  size_t free() const { return recvBuf.room(); }
  void grow(uint64_t n) { cwnd = std::min(cwnd + n, kMaxCwnd); }
  // One round-trip sample (RFC 6298): the first sets srtt and rttvar, later ones smooth them;
  // the retransmission timeout keeps the 1 ms clock granularity and the 200 ms floor.
  void rttSample(Duration r) {
    if (!haveRtt) {
      srtt = r;
      rttvar = r / 2;
      haveRtt = true;
    } else {
      Duration d = srtt > r ? srtt - r : r - srtt;
      rttvar = (3 * rttvar + d) / 4;
      srtt = (7 * srtt + r) / 8;
    }
    rto = std::clamp(srtt + std::max<Duration>(1ms, 4 * rttvar), kMinRto, kMaxRto);
  }
};

}  // namespace nv::netstack
