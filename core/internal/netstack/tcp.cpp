// The TCP half of the stack: connection set-up and reset, one segment on a connection in the
// order of RFC 9293 3.10.7 (cut into its steps), the timers, the output, and the owner's calls.
#include "core/internal/netstack/tcp.hpp"

#include <algorithm>
#include <cstring>

#include "core/net/crypto.hpp"

namespace nv::netstack {

// RFC 6528: a 4-microsecond clock plus a keyed hash of the connection's addresses and ports,
// so that sequence numbers of one flow keep moving forward and those of others cannot be
// guessed from them.
uint32_t Stack::newIss(const FlowId& f, Instant now) const {
  // Both addresses are stored in 16-byte form, so the hash input is 16 + 16 + 2 + 2 = 36 bytes for
  // either IP version.
  uint8_t id[36];
  std::memcpy(id, f.localAddr.bytes16().data(), 16);
  std::memcpy(id + 16, f.remoteAddr.bytes16().data(), 16);
  put16(id + 32, f.localPort);
  put16(id + 34, f.remotePort);
  // One tick is 4 microseconds, so the sum, cut to 32 bits below, comes round again after about
  // 4.8 hours.
  auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
  return uint32_t(uint64_t(ticks) + net::keyedHash(issKey_, id));
}

void Stack::sendReset(const FlowId& f, const wire::TcpSegment& s) {
  // A reset is never answered with a reset, or two stacks could keep answering each other.
  if (s.h.flags & kRst) return;
  wire::TcpHeader r;
  r.srcPort = f.localPort;
  r.dstPort = f.remotePort;
  // The peer accepts a reset only where it expects one: at the number it just acknowledged or,
  // when it sent no ACK, with an acknowledgment of exactly what it sent. A bare SYN at 1000 is
  // answered with seq 0 and ack 1001.
  if (s.h.flags & kAck) {
    r.seq = s.h.ack;
    r.flags = kRst;
  } else {
    r.seq = 0;
    r.ack = s.h.seq + uint32_t(s.payload.size()) + ((s.h.flags & kSyn) ? 1 : 0) + ((s.h.flags & kFin) ? 1 : 0);
    r.flags = kRst | kAck;
  }
  queueControl(wire::buildTcp(f.localAddr, f.remoteAddr, r));
}

// A reset of one of our connections, acknowledging all that was received. A held request
// has sent nothing, so it resets from sequence 0.
void Stack::resetConn(const Conn& c, uint32_t seq) {
  wire::TcpHeader r;
  r.srcPort = c.f.localPort;
  r.dstPort = c.f.remotePort;
  r.seq = seq;
  r.ack = c.rcvNxt;
  r.flags = kRst | kAck;
  queueControl(wire::buildTcp(c.f.localAddr, c.f.remoteAddr, r));
}

void Stack::inputTcp(const wire::IpPacket& ip, Instant now) {
  auto s = wire::parseTcp(ip.payload, ip.src, ip.dst);
  if (!s) {
    ++counters_.badChecksum;
    return;
  }
  // The flow is written from our side: the packet's destination is the local end and its source
  // the remote one.
  FlowId f{ip.dst, s->h.dstPort, ip.src, s->h.srcPort};
  if (ip.src.isMulticast() || ip.dst.isMulticast() || f.localPort == 0 || f.remotePort == 0) {
    ++counters_.dropped;
    return;
  }
  auto it = connByFlow_.find(f);
  if (it != connByFlow_.end()) {
    // A flow in connByFlow_ has its connection in conns_, because becomeClosed removes the flow
    // before reap can erase the connection.
    Conn& c = *conns_.at(it->second);
    // A new SYN may take over a flow in TIME-WAIT when it starts past the old stream.
    bool reuse = c.st == TcpState::timeWait && (s->h.flags & (kSyn | kAck | kRst)) == kSyn && lt(c.rcvNxt, s->h.seq);
    if (!reuse) {
      segment(c, *s, now);
      reap();
      return;
    }
    // This takes the flow out of connByFlow_, which leaves the key free for the new request below.
    // No event is raised, since the owner was told kClosed on entering TIME-WAIT.
    becomeClosed(c, 0);
    reap();
  }
  // No connection: a SYN opens a held request, anything else but a reset is answered with one.
  if ((s->h.flags & (kSyn | kAck | kRst | kFin)) != kSyn) {
    sendReset(f, *s);
    return;
  }
  // Held requests and other connections have separate limits, so a burst of unanswered SYNs cannot
  // use up the places of running connections.
  size_t pending = 0;
  for (auto& [h, c] : conns_)
    if (c->st == TcpState::pending) ++pending;
  if (pending < cfg_.maxPending && conns_.size() - pending >= cfg_.maxConnections) {
    // A full table gives up its oldest TIME-WAIT connection that no owner holds.
    for (auto& [oh, oc] : conns_) {
      if (oc->st == TcpState::timeWait && !oc->attached) {
        // becomeClosed does not erase from conns_, so the loop's iterators stay valid; the reap
        // after the loop frees the place.
        becomeClosed(*oc, 0);
        break;
      }
    }
    reap();
  }
  if (pending >= cfg_.maxPending || conns_.size() - pending >= cfg_.maxConnections) {
    sendReset(f, *s);
    return;
  }
  Handle h = next_++;
  auto c = std::make_unique<Conn>(h, f, cfg_);
  c->st = TcpState::pending;
  c->irs = s->h.seq;
  // The SYN itself takes one sequence number, so the first data byte is expected at seq + 1.
  c->rcvNxt = s->h.seq + 1;
  c->iss = newIss(f, now);
  c->sndUna = c->sndNxt = c->sndMax = c->iss;
  // The window in a SYN is never scaled; sndScale is applied from the handshake's last ACK
  // onwards.
  c->sndWnd = s->h.window;
  c->sndWl1 = s->h.seq;
  c->sndWl2 = c->iss;
  // The largest payload that fits one packet: an MTU of 1500 with a 20-byte IP header gives 1460.
  // The peer's own limit may lower it, and the floor of 64 stops a tiny offer from cutting the
  // stream into near-empty segments.
  uint32_t own = uint32_t(cfg_.mtu - wire::ipHeaderLen(f.localAddr) - 20);
  c->mss = std::min<uint32_t>(own, s->h.mss.value_or(f.localAddr.is4() ? 536 : 1220));
  c->mss = std::max<uint32_t>(c->mss, 64);
  c->wsOk = s->h.wscale.has_value();
  // Our shift is the smallest that lets the whole receive buffer fit the 16-bit window field. A
  // buffer of 1,048,576 bytes needs 5, as a shift of 4 still leaves 65,536.
  if (c->wsOk) {
    c->sndScale = *s->h.wscale;
    while ((cfg_.recvBuffer >> c->rcvScale) > 65535 && c->rcvScale < 14) ++c->rcvScale;
  }
  c->sackOk = s->h.sackPermitted;
  // While the request is held, closeAt is the owner's deadline to answer; accept clears it, and
  // timers resets the peer when it passes.
  c->closeAt = now + cfg_.pendingTimeout;
  connByFlow_.emplace(f, h);
  conns_.emplace(h, std::move(c));
  signal(h, false, kPending);
}

// Closing ends the protocol work but keeps the Conn, so that an owner can still read bytes that
// arrived earlier. Repeated calls do nothing, which means the event of the first call is the one
// that counts. With ev 0 the owner hears nothing.
void Stack::becomeClosed(Conn& c, uint32_t ev) {
  if (c.st == TcpState::closed) return;
  c.st = TcpState::closed;
  c.rtoAt.reset();
  c.persistAt.reset();
  c.closeAt.reset();
  c.ooo.clear();
  // From here on a late segment of this flow finds no connection, and inputTcp answers it like any
  // stray one.
  connByFlow_.erase(c.f);
  if (ev) signal(c.h, false, ev);
}

// Erases what is both closed and let go by its owner. A Conn reference may dangle afterwards, so
// the callers here use none once it has run.
void Stack::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second->st == TcpState::closed && !it->second->attached)
      it = conns_.erase(it);
    else
      ++it;
  }
}

// One segment on an existing connection, in the order of RFC 9293 section 3.10.7.
void Stack::segment(Conn& c, const wire::TcpSegment& s, Instant now) {
  switch (c.st) {
    case TcpState::closed:
      return;
    case TcpState::pending:
      // The handshake is held: a repeated SYN waits with the first, a reset withdraws it.
      if ((s.h.flags & kRst) && s.h.seq == c.irs + 1) becomeClosed(c, kReset);
      return;
    case TcpState::synSent:
      synSent(c, s, now);
      return;
    default:
      break;
  }
  // With ackOnly set the segment may still free send buffer space and move the window, but its
  // payload never reaches receive.
  bool ackOnly = false;
  if (!admit(c, s, ackOnly)) return;
  if (!acknowledge(c, s, now) || ackOnly) return;
  receive(c, s, now);
}

// The answer to our SYN: the handshake completes, or a simultaneous open begins.
void Stack::synSent(Conn& c, const wire::TcpSegment& s, Instant now) {
  const auto& h = s.h;
  // The ACK must lie past iss and not past sndMax. Before flush has sent the SYN the two are
  // equal, so every ACK is refused; afterwards only iss + 1 passes. The attempt itself goes on.
  if ((h.flags & kAck) && (le(h.ack, c.iss) || lt(c.sndMax, h.ack))) {
    sendReset(c.f, s);
    return;
  }
  bool ackOk = h.flags & kAck;
  // A reset counts here only if it acknowledges our SYN, as there is no receive window yet to
  // check it against.
  if (h.flags & kRst) {
    if (ackOk) becomeClosed(c, kReset);
    return;
  }
  if (!(h.flags & kSyn)) return;
  c.irs = h.seq;
  c.rcvNxt = h.seq + 1;
  // Scaling works only when both ends offer it; otherwise both shifts must be 0 or each side would
  // misread the other's window.
  c.wsOk = c.wsOk && h.wscale.has_value();
  c.sndScale = c.wsOk ? *h.wscale : 0;
  if (!c.wsOk) c.rcvScale = 0;
  c.sackOk = h.sackPermitted;
  uint32_t own = uint32_t(cfg_.mtu - wire::ipHeaderLen(c.f.localAddr) - 20);
  c.mss = std::max<uint32_t>(64, std::min<uint32_t>(own, h.mss.value_or(c.f.localAddr.is4() ? 536 : 1220)));
  c.cwnd = 10 * c.mss;
  c.sndWnd = h.window;
  c.sndWl1 = h.seq;
  c.sndWl2 = h.ack;
  if (ackOk) {
    c.sndUna = h.ack;
    // A timeout sets sndNxt back to iss. If the answer arrives before the SYN is sent again,
    // sndNxt would otherwise lag behind sndUna.
    if (lt(c.sndNxt, c.sndUna)) c.sndNxt = c.sndUna;
    c.st = TcpState::established;
    c.rtoAt.reset();
    c.retries = 0;
    if (c.timed) {
      c.rttSample(now - c.timed->second);
      c.timed.reset();
    }
    c.ackNow = true;
    signal(c.h, false, kConnected | kWritable);
  } else {
    // Both SYNs crossed. flush now answers with a SYN-ACK that reuses iss, and the connection
    // completes in acknowledge.
    c.st = TcpState::synReceived;  // simultaneous open
    c.synDue = true;
  }
}

// The acceptability test and the RST, SYN and ACK bits; false: the segment ends here.
// ackOnly: an unacceptable segment whose acknowledgment still counts (a zero window).
bool Stack::admit(Conn& c, const wire::TcpSegment& s, bool& ackOnly) {
  const auto& h = s.h;
  uint32_t n = uint32_t(s.payload.size());
  uint32_t segLen = n + ((h.flags & kSyn) ? 1 : 0) + ((h.flags & kFin) ? 1 : 0);
  // The cap keeps rcvNxt + wnd well within half the sequence space, beyond which lt and le would
  // give the wrong order.
  uint32_t wnd = uint32_t(std::min<size_t>(c.free(), 0x3fffffff));
  // A segment is acceptable if its first or last sequence number lies in the window. With rcvNxt
  // 1000 and a window of 500, 100 bytes at 950 pass because they end at 1049, while 100 bytes at
  // 900 end at 999 and fail.
  bool ok;
  if (segLen == 0)
    ok = wnd == 0 ? h.seq == c.rcvNxt : (le(c.rcvNxt, h.seq) && lt(h.seq, c.rcvNxt + wnd));
  else if (wnd == 0)
    ok = false;
  else
    ok = (le(c.rcvNxt, h.seq) && lt(h.seq, c.rcvNxt + wnd)) ||
         (le(c.rcvNxt, h.seq + segLen - 1) && lt(h.seq + segLen - 1, c.rcvNxt + wnd));
  if (!ok) {
    if (h.flags & kRst) return false;
    if (c.st == TcpState::synReceived && (h.flags & kSyn) && h.seq == c.irs) {
      c.synDue = true;  // our SYN-ACK was lost
      return false;
    }
    // Even a refused segment draws an ACK, so that a peer which missed our last one learns what
    // has arrived and stops resending.
    c.ackNow = true;
    // A zero window still takes acknowledgments.
    if (!(wnd == 0 && h.seq == c.rcvNxt && (h.flags & kAck))) return false;
    ackOnly = true;
  }

  // Only a reset exactly at rcvNxt closes the connection. One elsewhere in the window draws an
  // ACK, and a peer that really is gone will answer that with a reset at the right number.
  if (h.flags & kRst) {
    if (h.seq == c.rcvNxt)
      becomeClosed(c, kReset);
    else
      c.ackNow = true;  // challenge ACK (RFC 5961)
    return false;
  }
  if (h.flags & kSyn) {
    c.ackNow = true;
    return false;
  }
  if (!(h.flags & kAck)) return false;
  c.probes = 0;
  return true;
}

// The acknowledgment: the handshake's last step, what the peer took, congestion control, the
// SACK scoreboard and the send window; false: the segment ends here.
bool Stack::acknowledge(Conn& c, const wire::TcpSegment& s, Instant now) {
  const auto& h = s.h;
  uint32_t n = uint32_t(s.payload.size());
  if (c.st == TcpState::synReceived) {
    if (!(lt(c.sndUna, h.ack) && le(h.ack, c.sndMax))) {
      sendReset(c.f, s);
      return false;
    }
    // A shutdownWrite made during the handshake only queued the FIN, so the state it would have
    // set is entered now.
    c.st = c.finQueued ? TcpState::finWait1 : TcpState::established;
    // Leaving SYN-RECEIVED switches bufSeq from sndUna + 1 to sndUna. Moving sndUna past the SYN
    // at the same moment keeps the buffer's first byte at iss + 1.
    c.sndUna = c.iss + 1;
    c.retries = 0;
    c.rtoAt.reset();
    if (c.timed) {
      c.rttSample(now - c.timed->second);
      c.timed.reset();
    }
    c.sndWnd = uint32_t(h.window) << c.sndScale;
    c.sndWl1 = h.seq;
    c.sndWl2 = h.ack;
    signal(c.h, false, kConnected | kWritable);
  }
  // The test uses sndMax rather than sndNxt, because after a timeout sndNxt is set back while
  // acknowledgments for the earlier copies may still arrive.
  if (lt(c.sndMax, h.ack)) {
    c.ackNow = true;
    return false;
  }
  uint32_t newWnd = uint32_t(h.window) << c.sndScale;
  if (c.sackOk) {
    for (uint8_t i = 0; i < h.sackCount; ++i) {
      auto [l, r] = h.sack[i];
      // Empty, outdated or never-sent ranges are ignored, and the rest are cut at the cumulative
      // ACK: with ack 1000, a block 900 to 1200 is kept as 1000 to 1200. They are only appended
      // here; sorting and merging follow below.
      if (lt(l, r) && lt(h.ack, r) && le(r, c.sndMax)) c.sacked.emplace_back(lt(l, h.ack) ? h.ack : l, r);
    }
  }
  if (lt(c.sndUna, h.ack)) {
    uint32_t acked = h.ack - c.sndUna;
    // This must be worked out before the buffer is drained and sndUna moves, since finSeq depends
    // on both. The FIN takes a sequence number but no buffer byte, so an ACK covering 101 numbers
    // including the FIN drops 100 bytes.
    bool finWasAcked = c.finQueued && h.ack == c.finSeq() + 1;
    size_t dataAcked = std::min<size_t>(acked - (finWasAcked ? 1 : 0), c.sendBuf.size());
    c.sendBuf.drop(dataAcked);
    if (conns_.size() > kTrimAbove) c.sendBuf.trim();
    c.sndUna = h.ack;
    if (lt(c.rexmitNext, c.sndUna)) c.rexmitNext = c.sndUna;
    // After going back N, an ACK for the earlier copies can overtake sndNxt; skipping ahead avoids
    // sending bytes the peer already has.
    if (lt(c.sndNxt, c.sndUna)) c.sndNxt = c.sndUna;
    c.retries = 0;
    c.dupAcks = 0;
    // Retransmission clears the timed entry, so a sample never comes from a segment whose ACK
    // could belong to either of two copies.
    if (c.timed && lt(c.timed->first, h.ack)) {
      c.rttSample(now - c.timed->second);
      c.timed.reset();
    }
    if (c.recovery) {
      // recover holds sndMax as it was when the loss was noticed. Once all of that is
      // acknowledged, the recovery ends and the inflated window falls back to ssthresh.
      if (le(c.recover, h.ack)) {
        c.recovery = false;
        c.cwnd = c.ssthresh;
      } else {
        c.retransmitOne = true;  // partial acknowledgment: the next hole (RFC 6582)
        // The window shrinks by what left the network, plus one segment for the repair: 20,000
        // with 2,920 acknowledged and an mss of 1,460 becomes 18,540.
        c.cwnd = c.cwnd > acked ? c.cwnd - acked + c.mss : c.mss;
      }
    } else if (c.cwnd < c.ssthresh) {
      // Slow start: each ACK adds at most one segment, however much it covers.
      c.grow(std::min(acked, c.mss));
    } else {
      // Congestion avoidance adds about one segment per full window: an mss of 1,460 and a cwnd of
      // 14,600 give 146 bytes per ACK. The minimum of 1 keeps growth from stopping when the
      // division yields 0.
      c.grow(std::max<uint64_t>(1, uint64_t(c.mss) * c.mss / std::max<uint64_t>(c.cwnd, 1)));
    }
    // Progress restarts the timer with a full interval, and nothing outstanding stops it.
    c.rtoAt = c.sndUna == c.sndMax ? std::nullopt : std::optional(now + c.rto);
    if (dataAcked && c.attached && !c.finQueued) signal(c.h, false, kWritable);
    if (finWasAcked) {
      if (c.st == TcpState::finWait1) {
        c.st = TcpState::finWait2;
        // An attached owner may go on receiving on a half-closed connection for as long as it
        // likes; only an abandoned one gets a time limit.
        if (!c.attached) c.closeAt = now + cfg_.finWait2Timeout;
      } else if (c.st == TcpState::closing) {
        c.st = TcpState::timeWait;
        c.closeAt = now + cfg_.timeWait;
        signal(c.h, false, kClosed);
      } else if (c.st == TcpState::lastAck) {
        becomeClosed(c, kClosed);
        // The connection is closed now, so receive must not run on it.
        return false;
      }
    }
  } else if (h.ack == c.sndUna && n == 0 && !(h.flags & kFin) && newWnd == c.sndWnd && c.sndMax != c.sndUna) {
    // A duplicate ACK carries no data, FIN or window change while something is outstanding. Each
    // one means a segment has left the network, so during recovery it makes room for another.
    if (c.recovery) {
      c.grow(c.mss);
    } else if (++c.dupAcks == 3) {
      // The third duplicate is taken as a loss. With 29,200 bytes in flight and an mss of 1,460,
      // ssthresh becomes 14,600 and cwnd 18,980, the extra three segments standing for those the
      // duplicates reported.
      uint32_t flight = c.sndMax - c.sndUna;
      c.ssthresh = std::max(flight / 2, 2 * c.mss);
      c.recover = c.sndMax;
      c.recovery = true;
      c.retransmitOne = true;
      c.rexmitNext = c.sndUna;
      c.cwnd = c.ssthresh + 3 * c.mss;
    }
  }
  if (!c.sacked.empty()) {
    // Merge the scoreboard and forget what the cumulative ACK passed.
    auto& v = c.sacked;
    uint32_t base = c.sndUna;
    // Left edges at or past sndUna are compared by their distance from it, so the order holds
    // across the 32-bit wrap: with base 0xFFFFFF00, 0xFFFFFF80 is 128 away and 0x100 is 512.
    std::sort(v.begin(), v.end(), [&](auto& x, auto& y) { return x.first - base < y.first - base; });
    std::vector<std::pair<uint32_t, uint32_t>> m;
    for (auto [l, r] : v) {
      if (le(r, base)) continue;
      if (lt(l, base)) l = base;
      // Ranges that overlap or just touch become one, so 1000 to 1200 and 1200 to 1500 give 1000
      // to 1500. flush relies on the result being sorted and disjoint.
      if (!m.empty() && le(l, m.back().second)) {
        if (lt(m.back().second, r)) m.back().second = r;
      } else {
        m.emplace_back(l, r);
      }
    }
    // The lowest ranges are kept, as they bound the holes to be repaired first. Forgetting a
    // higher one costs at most a needless resend.
    if (m.size() > 16) m.resize(16);
    v = std::move(m);
    // Every further duplicate ACK in a SACK recovery repairs one more hole.
    if (c.recovery) c.retransmitOne = true;
  }
  // Only an acknowledgment at or past SND.UNA may move the window (RFC 9293 3.10.7.4): an
  // older one says nothing about the peer's room now.
  if (le(c.sndUna, h.ack) && (lt(c.sndWl1, h.seq) || (c.sndWl1 == h.seq && le(c.sndWl2, h.ack)))) {
    if (c.sndWnd == 0 && newWnd > 0) {
      // The window has opened, so probing stops, and the next closed window starts again from the
      // plain timeout.
      c.persistAt.reset();
      c.persistIv = c.rto;
    }
    c.sndWnd = newWnd;
    c.sndWl1 = h.seq;
    c.sndWl2 = h.ack;
  }
  return true;
}

// The segment's data and FIN: in order into the receive buffer, out of order into the queue.
void Stack::receive(Conn& c, const wire::TcpSegment& s, Instant now) {
  const auto& h = s.h;
  uint32_t n = uint32_t(s.payload.size());
  bool receiving = c.st == TcpState::established || c.st == TcpState::finWait1 || c.st == TcpState::finWait2;
  if (c.st == TcpState::timeWait && (h.flags & kFin)) {
    c.ackNow = true;
    c.closeAt = now + cfg_.timeWait;
    return;
  }
  // In the other states the peer's FIN has already been taken, so nothing more can follow in its
  // stream.
  if (!receiving) return;
  // The signed 32-bit difference turns the sequence number into a 64-bit stream offset that does
  // not wrap. With rcvOff 5000 and rcvNxt 0xFFFFFFF0, seq 0x10 is offset 5032, and an old segment
  // comes out below 5000.
  int64_t off = int64_t(c.rcvOff) + int32_t(h.seq - c.rcvNxt);
  int64_t end = off + n;
  bool fin = h.flags & kFin;
  // Bytes beyond the free space are cut off and left for the peer to resend. A FIN behind them is
  // ignored too, since the stream before it is incomplete.
  uint64_t limit = c.rcvOff + c.free();
  if (end > int64_t(limit)) {
    end = int64_t(limit);
    fin = false;
  }
  // The position is remembered even when the FIN comes early; it takes effect below once every
  // byte before it has arrived.
  if (fin) c.finOff = uint64_t(off + n);
  if (n) c.ackNow = true;
  // Bytes already received are skipped: with rcvOff 5000, 300 bytes at offset 4900 contribute only
  // their last 200.
  int64_t start = std::max<int64_t>(off, int64_t(c.rcvOff));
  if (start < end) {
    const uint8_t* p = s.payload.data() + (start - off);
    size_t len = size_t(end - start);
    if (uint64_t(start) == c.rcvOff) {
      // After release nobody reads, but the bytes are still counted and acknowledged so that the
      // peer can finish and send its FIN.
      if (c.attached) {
        c.recvBuf.push(std::span(p, len));
      }
      c.rcvOff += len;
      c.rcvNxt += uint32_t(len);
      // Filling the gap may join queued segments to the stream. One may begin before rcvOff: at
      // 600, a piece from 500 to 800 skips 100 bytes and delivers 200. Fully covered pieces are
      // just erased.
      while (!c.ooo.empty() && c.ooo.begin()->first <= c.rcvOff) {
        auto& [a, bytes] = *c.ooo.begin();
        if (a + bytes.size() > c.rcvOff) {
          size_t skip = size_t(c.rcvOff - a);
          size_t m = bytes.size() - skip;
          if (c.attached) c.recvBuf.push(std::span(bytes).subspan(skip));
          c.rcvOff += m;
          c.rcvNxt += uint32_t(m);
        }
        c.ooo.erase(c.ooo.begin());
      }
      if (c.attached) signal(c.h, false, kReadable);
    } else {
      // Keep only the parts no queued segment covers.
      c.lastOoo = uint64_t(start);
      // cur walks over the new range, jumping queued pieces and storing the gaps, which keeps the
      // queue free of overlaps. If 200 to 300 is queued and 100 to 400 arrives, 100 to 200 and 300
      // to 400 are added.
      uint64_t cur = uint64_t(start), e = uint64_t(end);
      auto it = c.ooo.upper_bound(cur);
      // The piece starting at or before cur may reach into the new range, so the walk begins
      // there.
      if (it != c.ooo.begin()) --it;
      while (cur < e) {
        while (it != c.ooo.end() && it->first + it->second.size() <= cur) ++it;
        if (it != c.ooo.end() && it->first <= cur) {
          cur = it->first + it->second.size();
          continue;
        }
        if (c.ooo.size() >= kMaxOutOfOrder) break;  // bounded in entries as well as bytes
        uint64_t stop = it == c.ooo.end() ? e : std::min(e, it->first);
        const uint8_t* q = s.payload.data() + (cur - uint64_t(off));
        c.ooo.emplace(cur, std::vector<uint8_t>(q, q + (stop - cur)));
        cur = stop;
      }
    }
  }
  if (c.finOff && !c.finRcvd && c.rcvOff == *c.finOff) {
    c.finRcvd = true;
    // The FIN takes a sequence number but is not a stream byte, so rcvNxt moves and rcvOff does
    // not.
    c.rcvNxt += 1;
    c.ackNow = true;
    c.ooo.clear();
    // No bytes come with this event; it wakes the owner so that readClosed can report the end of
    // the stream.
    signal(c.h, false, kReadable);
    if (c.st == TcpState::established) {
      c.st = TcpState::closeWait;
    } else if (c.st == TcpState::finWait1) {
      // Our FIN is not acknowledged yet (else we would be in FIN-WAIT-2).
      c.st = TcpState::closing;
    } else if (c.st == TcpState::finWait2) {
      c.st = TcpState::timeWait;
      c.closeAt = now + cfg_.timeWait;
      signal(c.h, false, kClosed);
    }
  }
}

// --- timers and output ---

void Stack::timers(Conn& c, Instant now) {
  // release is given no clock, so the wait it asked for is started here.
  if (c.detachTimer) {
    c.detachTimer = false;
    if (c.st == TcpState::finWait2 && !c.closeAt) c.closeAt = now + cfg_.finWait2Timeout;
  }
  // closeAt serves three states: the deadline of a held request, the wait for a FIN after release,
  // and TIME-WAIT. Only the held request sends a reset on expiry.
  if (c.closeAt && *c.closeAt <= now) {
    c.closeAt.reset();
    if (c.st == TcpState::pending) {
      resetConn(c, 0);
      becomeClosed(c, kReset);
    } else {
      // Entering TIME-WAIT already raised kClosed, so its end is silent.
      becomeClosed(c, c.st == TcpState::timeWait ? 0u : uint32_t(kClosed));
    }
    return;
  }
  if (c.rtoAt && *c.rtoAt <= now) {
    if (++c.retries > cfg_.maxRetransmits) {
      resetConn(c, c.sndNxt);
      becomeClosed(c, kReset);
      return;
    }
    ++counters_.retransmits;
    // The interval doubles at each expiry, from 1 s to 2 s, 4 s and so on up to kMaxRto, until an
    // ACK yields a new sample.
    c.rto = std::min(c.rto * 2, kMaxRto);
    c.rtoAt = now + c.rto;
    uint32_t flight = c.sndMax - c.sndUna;
    c.ssthresh = std::max(flight / 2, 2 * c.mss);
    c.cwnd = c.mss;
    c.recovery = false;
    c.dupAcks = 0;
    c.timed.reset();
    // sndMax stays where it was, which lets flush tell resent bytes from new ones and acknowledge
    // still accept ACKs for the first copies.
    c.sndNxt = c.sndUna;  // go back N
    c.sacked.clear();
    // During the handshake the SYN is what went unanswered, and flush resends it only when synDue
    // is set.
    if (c.st == TcpState::synSent || c.st == TcpState::synReceived) c.synDue = true;
  }
  if (c.persistAt && *c.persistAt <= now) {
    // A peer that answers its probes may keep its window shut for as long as it likes; one
    // that answers nothing is gone, like one that acknowledges no retransmission.
    if (++c.probes > cfg_.maxRetransmits) {
      resetConn(c, c.sndNxt);
      becomeClosed(c, kReset);
      return;
    }
    // Zero-window probe: an already acknowledged sequence number draws an ACK with the window.
    wire::TcpHeader p;
    p.srcPort = c.f.localPort;
    p.dstPort = c.f.remotePort;
    p.seq = c.sndUna - 1;
    p.ack = c.rcvNxt;
    p.flags = kAck;
    p.window = uint16_t(std::min<size_t>(c.free() >> c.rcvScale, 65535));
    queueControl(wire::buildTcp(c.f.localAddr, c.f.remoteAddr, p));
    c.persistIv = std::min(c.persistIv * 2, kMaxRto);
    c.persistAt = now + c.persistIv;
  }
}

// Sends what is due in a fixed order: the SYN, one repair, new data, then a bare ACK if no earlier
// segment carried it. When emit refuses a packet the function returns false before recording it as
// sent, so a later call picks up at the same point.
bool Stack::flush(Conn& c, Instant now, const std::function<bool(std::span<const uint8_t>)>& emit) {
  auto header = [&](uint32_t seq, uint8_t flags) {
    wire::TcpHeader t;
    t.srcPort = c.f.localPort;
    t.dstPort = c.f.remotePort;
    t.seq = seq;
    t.ack = c.rcvNxt;
    t.flags = flags;
    bool syn = flags & kSyn;
    size_t w = syn ? c.free() : c.free() >> c.rcvScale;
    t.window = uint16_t(std::min<size_t>(w, 65535));
    if (c.sackOk && !syn && !c.ooo.empty()) {
      // Blocks of the out-of-order queue, the one holding the latest arrival first.
      std::vector<wire::SackBlock> blocks;
      uint64_t bs = 0, be = 0;
      // Turns a stream offset back into a sequence number, measured from rcvNxt.
      auto seqOf = [&](uint64_t o) { return c.rcvNxt + uint32_t(o - c.rcvOff); };
      // Adjacent queue entries are joined into one block. A be of 0 means no block is open yet,
      // which no real block can have, since queued data ends past offset 0.
      for (auto& [a, b] : c.ooo) {
        if (be != 0 && a == be) {
          be += b.size();
          continue;
        }
        if (be != 0) blocks.push_back({seqOf(bs), seqOf(be)});
        bs = a;
        be = a + b.size();
      }
      blocks.push_back({seqOf(bs), seqOf(be)});
      uint32_t last = seqOf(c.lastOoo);
      // Only three blocks are sent, so without this step the newest arrival could be left out when
      // the queue has more gaps.
      std::stable_partition(blocks.begin(), blocks.end(),
                            [&](const wire::SackBlock& b) { return le(b.left, last) && lt(last, b.right); });
      t.sackCount = uint8_t(std::min<size_t>(blocks.size(), 3));
      for (size_t i = 0; i < t.sackCount; ++i) t.sack[i] = blocks[i];
    }
    return t;
  };
  auto send = [&](const wire::TcpHeader& t, size_t off, size_t len) {
    auto [a, b] = c.sendBuf.view(off, len);
    auto pkt = wire::buildTcp(c.f.localAddr, c.f.remoteAddr, t, a, b);
    if (!emit(pkt)) return false;
    ++counters_.packetsOut;
    // Every segment sent here carries rcvNxt and the window, so a pending ACK is settled and read
    // can measure later growth against lastAdvFree.
    c.ackNow = false;
    c.lastAdvFree = c.free();
    return true;
  };
  // The SACK option takes payload space: three blocks cost 4 + 24 = 28 bytes, which are subtracted
  // from the mss.
  auto optLen = [&](const wire::TcpHeader& t) -> uint32_t { return t.sackCount ? 4 + 8 * t.sackCount : 0; };

  if (c.synDue && (c.st == TcpState::synSent || c.st == TcpState::synReceived)) {
    wire::TcpHeader t = header(c.iss, c.st == TcpState::synSent ? kSyn : kSyn | kAck);
    if (c.st == TcpState::synSent) t.ack = 0;
    t.mss = uint16_t(cfg_.mtu - wire::ipHeaderLen(c.f.localAddr) - 20);
    // An active open offers SACK; a SYN-ACK only confirms it if the peer's SYN offered it.
    t.sackPermitted = c.st == TcpState::synSent || c.sackOk;
    if (c.wsOk) t.wscale = c.rcvScale;
    if (!send(t, 0, 0)) return false;
    c.synDue = false;
    c.sndNxt = c.iss + 1;
    // Only the first SYN moves sndMax and is timed; a repeat gives no usable round-trip sample.
    if (lt(c.sndMax, c.sndNxt)) {
      c.sndMax = c.sndNxt;
      c.timed = std::pair{c.iss, now};
    }
    if (!c.rtoAt) c.rtoAt = now + c.rto;
    return true;
  }
  bool sending = c.st == TcpState::established || c.st == TcpState::closeWait || c.st == TcpState::finWait1 ||
                 c.st == TcpState::closing || c.st == TcpState::lastAck;
  if (sending && c.retransmitOne) {
    // The first hole at or past rexmitNext that the peer has not reported (without SACK
    // information: the oldest unacknowledged segment).
    uint32_t seq = c.sacked.empty() ? c.sndUna : c.rexmitNext;
    if (lt(seq, c.sndUna)) seq = c.sndUna;
    // Walks the sorted ranges to the first gap. With seq 1000 and 1500 to 2000 and 2500 to 3000
    // reported, the gap is 1000 to 1500; from 1500 the next is 2000 to 2500. Bytes above the last
    // range are not a hole, as nothing shows they were lost.
    uint32_t stop = seq;
    bool hole = c.sacked.empty();
    for (auto [l, r] : c.sacked) {
      if (lt(seq, l)) {
        hole = true;
        stop = l;
        break;
      }
      if (lt(seq, r)) seq = r;
    }
    wire::TcpHeader t = header(seq, kAck);
    size_t off = seq - c.bufSeq();
    size_t avail = c.sendBuf.size() > off ? c.sendBuf.size() - off : 0;
    size_t len = std::min<size_t>(avail, c.mss - optLen(t));
    if (!c.sacked.empty()) len = std::min<size_t>(len, stop - seq);
    // A repair repeats the FIN only if it was sent before; a first FIN belongs to the loop below,
    // which advances sndNxt and sndMax for it.
    bool fin = c.finQueued && off + len == c.sendBuf.size() && c.sndMax == c.finSeq() + 1;
    if (fin) t.flags |= kFin;
    if (hole && lt(seq, c.sndMax) && (len || fin)) {
      if (!send(t, off, len)) return false;
      ++counters_.retransmits;
      c.timed.reset();
      c.rexmitNext = seq + uint32_t(len) + (fin ? 1 : 0);
    }
    c.retransmitOne = false;
    if (!c.rtoAt) c.rtoAt = now + c.rto;
  }
  while (sending) {
    size_t off = c.sndNxt - c.bufSeq();
    bool allSent = c.finQueued && c.sndNxt == c.finSeq() + 1;
    if (allSent) break;
    wire::TcpHeader t = header(c.sndNxt, kAck);
    size_t avail = c.sendBuf.size() > off ? c.sendBuf.size() - off : 0;
    uint32_t flight = c.sndNxt - c.sndUna;
    uint64_t win = std::min<uint64_t>(c.sndWnd, c.cwnd);
    // A window that shrank below what is in flight gives 0 here instead of a huge unsigned value.
    size_t usable = win > flight ? size_t(win - flight) : 0;
    size_t len = std::min<size_t>({avail, usable, size_t(c.mss - optLen(t))});
    // The FIN rides on the segment that empties the buffer, or goes alone when nothing is left. It
    // takes no window space, so a closed window does not hold it back.
    bool fin = c.finQueued && off + len == c.sendBuf.size();
    if (len == 0 && !fin) {
      // Probing starts only when data waits, the window is 0 and nothing is in flight. While
      // something is in flight, the retransmission timer keeps the connection moving.
      if (avail && c.sndWnd == 0 && flight == 0 && !c.persistAt) c.persistAt = now + c.persistIv;
      break;
    }
    if (fin) t.flags |= kFin;
    if (len && off + len == c.sendBuf.size()) t.flags |= kPsh;
    if (!send(t, off, len)) return false;
    c.sndNxt += uint32_t(len) + (fin ? 1 : 0);
    if (lt(c.sndMax, c.sndNxt)) {
      // One segment is timed at a time, by its first sequence number; resent bytes do not pass
      // sndMax and so are not timed.
      if (!c.timed) c.timed = std::pair{c.sndMax, now};
      c.sndMax = c.sndNxt;
    }
    if (!c.rtoAt) c.rtoAt = now + c.rto;
  }
  if (c.ackNow && c.st != TcpState::closed && c.st != TcpState::pending && c.st != TcpState::synSent) {
    wire::TcpHeader t = header(c.sndNxt, kAck);
    if (!send(t, 0, 0)) return false;
  }
  return true;
}

// --- owner API ---

const FlowId* Stack::flow(Handle h) const {
  auto it = conns_.find(h);
  // The pointer leads into the connection and is valid only until that is erased.
  return it == conns_.end() ? nullptr : &it->second->f;
}

std::optional<TcpState> Stack::state(Handle h) const {
  auto it = conns_.find(h);
  if (it == conns_.end()) return std::nullopt;
  return it->second->st;
}

// Nothing has gone to the peer until now. The call only marks the SYN-ACK as due for flush and
// replaces the owner's deadline with the retransmission timer.
bool Stack::accept(Handle h, Instant now) {
  auto it = conns_.find(h);
  if (it == conns_.end() || it->second->st != TcpState::pending) return false;
  Conn& c = *it->second;
  c.st = TcpState::synReceived;
  c.synDue = true;
  c.cwnd = 10 * c.mss;
  c.closeAt.reset();
  c.rtoAt = now + c.rto;
  return true;
}

void Stack::refuse(Handle h) {
  auto it = conns_.find(h);
  if (it == conns_.end() || it->second->st != TcpState::pending) return;
  Conn& c = *it->second;
  resetConn(c, 0);
  becomeClosed(c, 0);
  c.attached = false;  // nothing for the owner to release; reaped on the next poll
}

std::optional<Handle> Stack::connect(const FlowId& fl, Instant now) {
  FlowId f = fl;
  if (!f.localAddr.valid() || !f.remoteAddr.valid() || f.localAddr.is4() != f.remoteAddr.is4() ||
      !ours(f.localAddr) || f.remotePort == 0)
    return std::nullopt;
  // Held requests count here, unlike in inputTcp, where they have their own limit.
  if (conns_.size() >= cfg_.maxConnections) return std::nullopt;
  if (f.localPort == 0) {
    for (int i = 0; i < 64 && f.localPort == 0; ++i) {
      // Picks from 49152 to 65535. A port already used with this remote end is dropped and another
      // drawn; after 64 tries the call fails rather than searching on.
      f.localPort = uint16_t(49152 + rng_() % 16384);
      if (connByFlow_.count(f)) f.localPort = 0;
    }
    if (f.localPort == 0) return std::nullopt;
  }
  if (connByFlow_.count(f)) return std::nullopt;
  Handle h = next_++;
  auto c = std::make_unique<Conn>(h, f, cfg_);
  c->st = TcpState::synSent;
  c->iss = newIss(f, now);
  c->sndUna = c->sndNxt = c->sndMax = c->iss;
  // Scaling is offered in our SYN and withdrawn in synSent if the peer does not offer it too.
  c->wsOk = true;
  while ((cfg_.recvBuffer >> c->rcvScale) > 65535 && c->rcvScale < 14) ++c->rcvScale;
  c->synDue = true;
  c->rtoAt = now + c->rto;
  connByFlow_.emplace(f, h);
  conns_.emplace(h, std::move(c));
  return h;
}

size_t Stack::read(Handle h, std::span<uint8_t> out) {
  auto it = conns_.find(h);
  if (it == conns_.end()) return 0;
  Conn& c = *it->second;
  size_t n = c.recvBuf.pop(out);
  if (conns_.size() > kTrimAbove) c.recvBuf.trim();
  // Tell the peer about the reopened window once it is worth a segment.
  size_t fr = c.free();
  // Small gains are not announced, or the peer would answer with tiny segments. With an mss of
  // 1,460 and 10,000 bytes last advertised, an update waits for 12,920 free, but goes at once if
  // less than one segment had been advertised.
  if (n && c.st != TcpState::closed && (c.lastAdvFree < c.mss || fr >= c.lastAdvFree + 2 * c.mss))
    c.ackNow = true;
  return n;
}

size_t Stack::readable(Handle h) const {
  auto it = conns_.find(h);
  return it == conns_.end() ? 0 : it->second->recvBuf.size();
}

bool Stack::readClosed(Handle h) const {
  auto it = conns_.find(h);
  if (it == conns_.end()) return true;
  const Conn& c = *it->second;
  // Buffered bytes come first: the stream counts as ended only after the owner has read them all.
  return (c.finRcvd && c.recvBuf.size() == 0) || (c.st == TcpState::closed && c.recvBuf.size() == 0);
}

size_t Stack::write(Handle h, std::span<const uint8_t> in) {
  auto it = conns_.find(h);
  if (it == conns_.end()) return 0;
  Conn& c = *it->second;
  // Data may be written before the handshake completes; it stays in sendBuf until flush reaches a
  // sending state.
  bool open = c.st == TcpState::synSent || c.st == TcpState::synReceived || c.st == TcpState::established ||
              c.st == TcpState::closeWait;
  if (!open || c.finQueued) return 0;
  return c.sendBuf.push(in);
}

size_t Stack::writeRoom(Handle h) const {
  auto it = conns_.find(h);
  if (it == conns_.end() || it->second->finQueued) return 0;
  return it->second->sendBuf.room();
}

// The FIN is queued behind the data still in sendBuf, and flush sends it when that runs out. The
// state changes at once, before the FIN leaves.
void Stack::shutdownWrite(Handle h) {
  auto it = conns_.find(h);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.finQueued) return;
  switch (c.st) {
    case TcpState::pending:
      refuse(h);
      return;
    case TcpState::synSent:
      becomeClosed(c, 0);
      return;
    case TcpState::synReceived:
      c.finQueued = true;  // sent once the handshake completes
      return;
    case TcpState::established:
      c.finQueued = true;
      c.st = TcpState::finWait1;
      return;
    case TcpState::closeWait:
      c.finQueued = true;
      c.st = TcpState::lastAck;
      return;
    default:
      return;
  }
}

void Stack::abort(Handle h) {
  auto it = conns_.find(h);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.st == TcpState::pending) {
    refuse(h);
    return;
  }
  // No reset is sent where the connection is already over, or where the peer has not yet answered
  // our SYN.
  if (c.st != TcpState::closed && c.st != TcpState::synSent && c.st != TcpState::timeWait) {
    resetConn(c, c.sndNxt);
  }
  becomeClosed(c, 0);
}

void Stack::release(Handle h) {
  auto it = conns_.find(h);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  // Connections already closing finish on their own without an owner. In any other state the peer
  // would wait for an owner that is gone, so the connection is aborted.
  switch (c.st) {
    case TcpState::finWait1:
    case TcpState::finWait2:
    case TcpState::closing:
    case TcpState::lastAck:
    case TcpState::timeWait:
      break;
    default:
      abort(h);
  }
  c.attached = false;
  c.ev = 0;
  // Unread bytes are discarded, which reopens the receive window so that the peer can still
  // deliver its remaining data and FIN.
  c.recvBuf.drop(c.recvBuf.size());
  c.recvBuf.trim();
  if (c.st == TcpState::finWait2 && !c.closeAt) c.detachTimer = true;
  reap();
}

size_t Stack::tcpCount() const { return conns_.size(); }

}  // namespace nv::netstack
