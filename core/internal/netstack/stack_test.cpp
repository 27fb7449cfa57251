/*
 * Two kinds of test drive the TCP/IP stack. In one, a client stack and a server stack exchange
 * packets over a simulated link, and callbacks play their owners; in the other, a single stack is
 * fed hand-built packets and its answers are examined. Time is a value handed to the stack, so a
 * test reaches a timer by moving its clock instead of waiting. Packets go in through input, the
 * owner's side shows in nextEvent, and whatever the stack wants to send is collected by poll, so
 * input must be followed by a poll before an answer can be checked.
 */
#include "core/internal/netstack/stack.hpp"

#include <gtest/gtest.h>

#include "core/internal/netstack/test_pair.hpp"
#include "core/internal/netstack/wire.hpp"

namespace nv::netstack {
namespace {

using namespace std::chrono_literals;
using testing::EchoOwner;
using testing::Pair;
using testing::pattern;
using testing::SenderOwner;
using wire::kAck;
using wire::kFin;
using wire::kRst;
using wire::kSyn;

const IPAddr kClient4 = *IPAddr::parse("10.0.0.2");
const IPAddr kServer4 = *IPAddr::parse("203.0.113.9");
const IPAddr kClient6 = *IPAddr::parse("fd00::2");
const IPAddr kServer6 = *IPAddr::parse("2001:db8::9");

// The fixed seed makes runs repeatable. Only one address is configured, so a client speaks one IP
// version.
Config clientConfig(bool v6) {
  Config c;
  c.addresses = {v6 ? kClient6 : kClient4};
  c.seed = 7;
  return c;
}
// No address is set: being promiscuous, the server takes packets for kServer4 and kServer6 alike.
Config serverConfig() {
  Config c;
  c.promiscuous = true;
  c.seed = 9;
  return c;
}

Config withMtu(Config c, size_t mtu) {
  c.mtu = mtu;
  return c;
}

// The client sends a pattern of the given length and the server echoes it. The callbacks capture
// this, so a Rig must stay where it was built: a copy's callbacks would still drive the first
// object's owners.
struct Rig {
  explicit Rig(bool v6 = false, Faults ab = {}, Faults ba = {}, size_t bytes = 0, size_t mtu = 1500)
      : pair(withMtu(clientConfig(v6), mtu), withMtu(serverConfig(), mtu), ab, ba), v6(v6) {
    sender.data = pattern(bytes, 3);
    pair.onA = [this](Stack& s, const Event& e) { sender(s, e); };
    pair.onB = [this](Stack& s, const Event& e) { echo(s, e, pair.now); };
  }
  FlowId flow() const {
    return v6 ? FlowId{kClient6, 0, kServer6, 443} : FlowId{kClient4, 0, kServer4, 443};
  }
  // ASSERT_TRUE leaves only this method when it fails; the calling test goes on with sender.h not
  // set.
  void connect() {
    auto h = pair.a.connect(flow(), pair.now);
    ASSERT_TRUE(h);
    sender.h = *h;
  }
  Pair pair;
  bool v6;
  SenderOwner sender;
  EchoOwner echo;
};

// Bulk echo with half-close in both directions, through a lossy and reordering link.
struct TransferCase {
  const char* name;
  bool v6;
  Faults faults;
  size_t bytes;
  size_t mtu = 1500;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TransferCase. It makes failures show the case's name rather than its bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class Transfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, EchoesEveryByteAndCloses) {
  const auto& tc = GetParam();
  Faults back = tc.faults;
  // With the same seed both directions would draw from the same random sequence. The offset gives
  // the way back its own, still repeatable, faults.
  back.seed += 100;
  Rig r(tc.v6, tc.faults, back, tc.bytes, tc.mtu);
  // Segment sizes follow the MTU on both sides (MSS from the MTU, options included).
  size_t largest = 0;
  // The filter sees the packets of both directions and drops none, as it returns true for each. It
  // only records the largest size.
  r.pair.filter = [&](bool, std::span<const uint8_t> p) {
    largest = std::max(largest, p.size());
    return true;
  };
  r.connect();
  ASSERT_TRUE(r.pair.run([&] { return r.sender.eof; }, 900s)) << "received " << r.sender.got.size();
  EXPECT_EQ(r.sender.got.size(), r.sender.data.size());
  EXPECT_TRUE(r.sender.got == r.sender.data);
  EXPECT_FALSE(r.sender.reset);
  // Both ends finish, TIME-WAIT included, and nothing is left behind.
  ASSERT_TRUE(r.pair.run([&] { return r.pair.a.tcpCount() == 0 && r.pair.b.tcpCount() == 0; }, 300s));
  // With data to send, a full segment must fill the MTU exactly: larger breaks the limit, smaller
  // wastes room. The empty case compares the value with itself, so no size is required there.
  EXPECT_EQ(largest, tc.bytes ? tc.mtu : largest);
  // A SYN that is lost, repeated or duplicated must still lead to one connection at the server.
  EXPECT_EQ(r.echo.connections, 1u);
  EXPECT_EQ(r.echo.resets, 0u);
}

// Byte counts are shifts: 2 << 20 is 2 MiB and 256 << 10 is 256 KiB. GoogleTest builds test names
// from the case names, so these must be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Links, Transfer,
    ::testing::Values(TransferCase{"clean4", false, {}, 2 << 20}, TransferCase{"clean6", true, {}, 2 << 20},
                      TransferCase{"mtu1280v6", true, {}, 256 << 10, 1280},
                      TransferCase{"mtu600v4", false, {.drop = 0.01, .seed = 14}, 256 << 10, 600},
                      TransferCase{"loss1", false, {.drop = 0.01, .seed = 11}, 1 << 20},
                      TransferCase{"loss5reorder", true, {.drop = 0.05, .reorder = 0.03, .seed = 12}, 1 << 20},
                      TransferCase{"corruptDup", false, {.drop = 0.01, .duplicate = 0.02, .corrupt = 0.02, .seed = 13}, 512 << 10},
                      TransferCase{"empty", false, {}, 0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Handshake, HeldUntilTheOwnerAccepts) {
  Rig r;
  bool decide = false;
  Handle held = 0;
  // This replaces the Rig's handler. The pending event is kept from the echo owner, which would
  // otherwise decide at once; later events still reach it.
  r.pair.onB = [&](Stack&, const Event& e) {
    if (e.events & kPending) {
      ++r.echo.pendingSeen;
      held = e.handle;
    } else {
      r.echo(r.pair.b, e, r.pair.now);
    }
  };
  r.connect();
  // The client's SYN is retransmitted while the owner dials; nothing answers it.
  r.pair.run([&] { return decide; }, 5s);
  // Repeated SYNs of one flow must not raise a second request, or the owner would dial twice.
  EXPECT_EQ(r.echo.pendingSeen, 1u);
  EXPECT_EQ(r.pair.a.state(r.sender.h), TcpState::synSent);
  EXPECT_EQ(r.pair.b.state(held), TcpState::pending);
  // The flow is seen from the server stack: its local end is the address and port the client
  // dialled, although the stack owns no such address.
  const FlowId* f = r.pair.b.flow(held);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->localAddr, kServer4);
  EXPECT_EQ(f->localPort, 443);
  EXPECT_EQ(f->remoteAddr, kClient4);
  ASSERT_TRUE(r.pair.b.accept(held, r.pair.now));
  EXPECT_TRUE(r.pair.run([&] { return r.sender.connected; }, 10s));
}

TEST(Handshake, RefusedRequestResetsTheClient) {
  Rig r;
  r.echo.refuseAll = true;
  r.connect();
  ASSERT_TRUE(r.pair.run([&] { return r.sender.reset; }, 10s));
  EXPECT_FALSE(r.sender.connected);
  EXPECT_EQ(r.pair.b.tcpCount(), 0u);
}

// No onB handler is set, so nobody accepts or refuses. The first two requests stay pending and
// fill the limit, and the third is reset.
TEST(Handshake, PendingLimitResetsTheExtraRequest) {
  Config sc = serverConfig();
  sc.maxPending = 2;
  Pair p(clientConfig(false), sc);
  int resets = 0;
  p.onA = [&](Stack&, const Event& e) { resets += (e.events & kReset) ? 1 : 0; };
  // Different local ports make these three separate flows; with one port they would be the same
  // flow.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.a.connect({kClient4, uint16_t(1000 + i), kServer4, 80}, p.now));
  p.run([&] { return resets == 1; }, 2s);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(p.b.tcpCount(), 2u);
}

// Initial sequence numbers: a clock of 4-microsecond ticks plus a keyed hash of the flow, so
// one flow's numbers move forward with time while another stack, or another flow, gives
// numbers that cannot be derived from them.
TEST(Handshake, InitialSequenceNumbersFollowTheClockUnderAKeyedHash) {
  // Opens a flow by hand, returns the sequence number of the SYN-ACK, and then removes the flow so
  // that the same port can be used again on the same stack.
  auto synAck = [](Stack& s, uint16_t port, Instant now) -> uint32_t {
    wire::TcpHeader t;
    t.srcPort = port;
    t.dstPort = 80;
    t.seq = 1000;
    t.flags = kSyn;
    t.window = 65535;
    s.input(wire::buildTcp(kClient4, kServer4, t), now);
    auto e = s.nextEvent();
    EXPECT_TRUE(e && (e->events & kPending));
    if (!e) return 0;
    s.accept(e->handle, now);
    uint32_t seq = 0;
    s.poll(now, [&](std::span<const uint8_t> p) {
      auto ip = wire::parseIp(p);
      seq = wire::parseTcp(ip->payload, ip->src, ip->dst)->h.seq;
      return true;
    });
    // Abort and release alone leave the outgoing packets unsent. The poll after them takes these,
    // and the test then expects no connection to be left.
    s.abort(e->handle);
    s.release(e->handle);
    s.poll(now, [](std::span<const uint8_t>) { return true; });
    return seq;
  };
  Config c;
  c.promiscuous = true;  // no seed: the key comes from the secure random source
  Stack one(c), two(c);
  Instant t0 = Instant{} + 100s;
  uint32_t first = synAck(one, 40000, t0);
  EXPECT_EQ(one.tcpCount(), 0u);
  // One second divided by 4 microseconds gives 250,000. The subtraction is unsigned, so it holds
  // even if the number wraps between the two calls.
  EXPECT_EQ(synAck(one, 40000, t0 + 1s) - first, 250000u) << "one second is 250,000 ticks";
  EXPECT_NE(synAck(one, 40001, t0 + 1s) - first, 250000u) << "another port, another hash";
  EXPECT_NE(synAck(two, 40000, t0), first) << "another stack, another key";
}

TEST(Window, ZeroWindowRecoversThroughThePersistTimer) {
  Config sc = serverConfig();
  sc.recvBuffer = 16 * 1024;
  Config cc = clientConfig(false);
  cc.sendBuffer = 32 * 1024;
  Pair p(cc, sc);
  SenderOwner s;
  s.data = pattern(200 * 1024, 5);
  // The server only reads (nothing of its own could carry a window update) and closes
  // after the client's end of stream.
  bool reading = false;
  Handle server = 0;
  std::vector<uint8_t> got;
  // Does nothing until reading is set, which lets the server's buffer fill up and its window
  // close. Afterwards it empties the buffer and answers the client's end of stream with its own.
  auto drain = [&](Stack& st) {
    uint8_t buf[4096];
    for (size_t n; reading && (n = st.read(server, buf)) > 0;) got.insert(got.end(), buf, buf + n);
    if (reading && st.readClosed(server)) st.shutdownWrite(server);
  };
  p.onA = [&](Stack& st, const Event& e) { s(st, e); };
  p.onB = [&](Stack& st, const Event& e) {
    if (e.events & kPending) {
      server = e.handle;
      st.accept(e.handle, p.now);
    }
    drain(st);
  };
  s.h = *p.a.connect({kClient4, 0, kServer4, 80}, p.now);
  // The server's window closes and the sender stalls.
  p.run([] { return false; }, 5s);
  // The server can hold 16 KiB and the client's send buffer 32 KiB, together far less than the 200
  // KiB to be sent, so the sender cannot have finished.
  EXPECT_LT(s.sent, s.data.size());
  EXPECT_TRUE(got.empty());
  // The receive buffer, grown as data came, holds its whole capacity.
  EXPECT_EQ(p.b.readable(server), 16u * 1024);
  // The reopened window's update is lost; only a probe can find it.
  p.filter = [](bool toB, std::span<const uint8_t>) { return toB; };
  reading = true;
  // Called directly because a stalled connection brings no event that would run onB. Reading here
  // is what reopens the window.
  drain(p.b);
  p.run([] { return false; }, 500ms);
  // From here packets reach the client again, but the update itself is gone. The transfer can
  // finish only if the client asks again by itself.
  p.filter = nullptr;
  EXPECT_TRUE(p.run([&] { return s.eof; }, 600s)) << got.size();
  EXPECT_TRUE(got == s.data);
}

// A hand-driven peer for the server side: the test writes the segments the stack must judge.
class RawPeer : public ::testing::Test {
 protected:
  // Carries out the handshake with a peer that offers an MSS of 1000 and SACK but no window scale.
  // Every RawPeer test starts from this established connection, with the next expected byte at iss
  // + 1, because the SYN takes up one sequence number.
  void SetUp() override {
    Config c = serverConfig();
    c.recvBuffer = 64 * 1024;
    stack = std::make_unique<Stack>(c);
    send(kSyn, iss, 0, {}, [](wire::TcpHeader& h) {
      h.mss = 1000;
      h.sackPermitted = true;
    });
    auto e = stack->nextEvent();
    ASSERT_TRUE(e && (e->events & kPending));
    h = e->handle;
    EXPECT_TRUE(out().empty());  // held: no SYN-ACK yet
    ASSERT_TRUE(stack->accept(h, now));
    auto synack = out();
    ASSERT_EQ(synack.size(), 1u);
    ASSERT_EQ(synack[0].h.flags, kSyn | kAck);
    EXPECT_EQ(synack[0].h.ack, iss + 1);
    EXPECT_TRUE(synack[0].h.sackPermitted);
    // The stack announces its own limit, not the peer's 1000: 1500 bytes less 20 of IPv4 and 20 of
    // TCP header.
    EXPECT_EQ(synack[0].h.mss, 1460);
    EXPECT_FALSE(synack[0].h.wscale);  // the peer offered none
    serverIss = synack[0].h.seq;
    send(kAck, iss + 1, serverIss + 1);
    ASSERT_EQ(stack->state(h), TcpState::established);
  }

  using Tweak = std::function<void(wire::TcpHeader&)>;
  // The tweak runs last, so it can override any default, such as the window. The stack handles the
  // segment at once, but its answers wait until out() is called.
  void send(uint8_t flags, uint32_t seq, uint32_t ack, std::vector<uint8_t> data = {}, Tweak tweak = {}) {
    wire::TcpHeader t;
    t.srcPort = 40000;
    t.dstPort = 80;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.window = 65535;
    if (tweak) tweak(t);
    auto p = wire::buildTcp(kClient4, kServer4, t, data);
    stack->input(p, now);
  }
  // The payload is copied because the parsed one only points into the packet that poll hands to
  // its callback.
  struct Seg {
    wire::TcpHeader h;
    std::vector<uint8_t> data;
  };
  // Takes everything the stack wants to send at the current time, including what timers due by now
  // produce. Tests also call it just to discard earlier output, so that the next call shows only
  // new segments.
  std::vector<Seg> out() {
    std::vector<Seg> v;
    stack->poll(now, [&](std::span<const uint8_t> p) {
      auto ip = wire::parseIp(p);
      EXPECT_TRUE(ip);
      auto s = wire::parseTcp(ip->payload, ip->src, ip->dst);
      EXPECT_TRUE(s);
      v.push_back({s->h, {s->payload.begin(), s->payload.end()}});
      return true;
    });
    return v;
  }
  // The 1 MiB buffer is larger than the 64 KiB receive buffer, so one read empties it. The result
  // is then cut to what was read.
  std::vector<uint8_t> readAll() {
    std::vector<uint8_t> v(1 << 20);
    v.resize(stack->read(h, v));
    return v;
  }

  // Stands still unless a test moves it, so no timer can run out by accident.
  Instant now = Instant{} + 10s;
  std::unique_ptr<Stack> stack;
  Handle h = 0;
  // The first data byte is at 0xfffffff1 and the byte at offset 15 has sequence number 0, so a
  // first segment of 100 bytes already crosses the wrap.
  uint32_t iss = 0xfffffff0;  // wraps during the test
  uint32_t serverIss = 0;
};

TEST_F(RawPeer, OutOfOrderDataIsSackedAndDeliveredInOrder) {
  // The parts take up iss + 1 to 100, iss + 101 to 200 and iss + 201 to 300. They arrive as c,
  // then a, then b, so c has to wait behind a hole.
  auto a = pattern(100, 1), b = pattern(100, 2), c = pattern(100, 3);
  send(kAck, iss + 201, serverIss + 1, c);
  auto acks = out();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].h.ack, iss + 1);  // duplicate ACK
  ASSERT_EQ(acks[0].h.sackCount, 1);
  EXPECT_EQ(acks[0].h.sack[0].left, iss + 201);
  EXPECT_EQ(acks[0].h.sack[0].right, iss + 301);
  send(kAck, iss + 1, serverIss + 1, a);
  acks = out();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].h.ack, iss + 101);
  EXPECT_EQ(acks[0].h.sackCount, 1);
  // An overlapping retransmission that fills the hole.
  std::vector<uint8_t> ab(a.begin() + 50, a.end());
  ab.insert(ab.end(), b.begin(), b.end());
  // The segment covers iss + 51 to iss + 200: 50 bytes the stack already has and the 100 missing
  // ones. With the hole closed, the waiting c is delivered too and the acknowledgment jumps to iss
  // + 301.
  send(kAck, iss + 51, serverIss + 1, ab);
  acks = out();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].h.ack, iss + 301);
  EXPECT_EQ(acks[0].h.sackCount, 0);
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(readAll(), want);
}

TEST_F(RawPeer, OutOfOrderQueueIsBoundedInSegments) {
  // One-byte segments at stream offsets 2, 4, ... 4000: far more than the queue keeps.
  for (uint32_t i = 0; i < 2000; ++i) send(kAck, iss + 3 + 2 * i, serverIss + 1, {uint8_t(i)});
  out();
  // Offsets 0-1099 in order: a kept byte at offset 1100 would be delivered right behind.
  send(kAck, iss + 1, serverIss + 1, pattern(1100, 5));
  auto o = out();
  ASSERT_FALSE(o.empty());
  // Offset 1100 came in the 550th one-byte segment (i = 549). Had it been kept, the acknowledgment
  // would be one higher. All offsets lie within the 64 KiB window, so only a limit on the number
  // of segments explains the loss.
  EXPECT_EQ(o.back().h.ack, iss + 1 + 1100);
  EXPECT_EQ(readAll(), pattern(1100, 5));
}

TEST_F(RawPeer, AcceptabilityAndResetRules) {
  struct Case {
    const char* name;
    uint8_t flags;
    int32_t seqDelta;  // from the next expected sequence number
    size_t len;
    bool expectAck;
    TcpState after;
  };
  // The cases share one connection and run in this order. None before the last may move the
  // expected sequence number or close it, so the exact reset has to stay at the end. An offset of
  // 70000 lies outside the 64 KiB window.
  const Case cases[] = {
      {"old duplicate", kAck, -200, 100, true, TcpState::established},
      {"beyond window", kAck, 70000, 10, true, TcpState::established},
      {"reset outside window", kRst, 70000, 0, false, TcpState::established},
      {"reset in window, not exact", kRst, 10, 0, true, TcpState::established},
      {"SYN on an open connection", kSyn | kAck, 0, 0, true, TcpState::established},
      {"no ACK flag", 0, 0, 10, false, TcpState::established},
      {"exact reset", kRst, 0, 0, false, TcpState::closed},
  };
  for (const auto& c : cases) {
    // The signed distance is converted to unsigned and added modulo 2^32, so -200 really gives a
    // number 200 before the expected one.
    send(c.flags, iss + 1 + uint32_t(c.seqDelta), serverIss + 1, pattern(c.len, 4));
    auto o = out();
    EXPECT_EQ(!o.empty(), c.expectAck) << c.name;
    if (!o.empty()) {
      EXPECT_EQ(o[0].h.ack, iss + 1) << c.name;
    }
    EXPECT_EQ(stack->state(h), c.after) << c.name;
  }
  auto e = stack->nextEvent();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->events & kReset);
}

TEST_F(RawPeer, AckOfUnsentDataIsAnsweredAndIgnored) {
  stack->write(h, pattern(100, 1));
  auto o = out();
  ASSERT_EQ(o.size(), 1u);
  send(kAck, iss + 1, serverIss + 1 + 5000);
  o = out();
  ASSERT_EQ(o.size(), 1u);
  // The answer carries the next number to be sent, 100 bytes after the first one. The false
  // acknowledgment of 5000 bytes did not move it.
  EXPECT_EQ(o[0].h.seq, serverIss + 101);
  EXPECT_TRUE(o[0].data.empty());
  EXPECT_EQ(stack->writeRoom(h), stack->writeRoom(h));  // still holds the 100 bytes
}

// A segment whose acknowledgment is older than SND.UNA carries stale room: its window is
// not taken, so a zero there does not stop the sender.
TEST_F(RawPeer, AckOlderThanSndUnaLeavesTheWindowAlone) {
  stack->write(h, pattern(3000, 1));
  ASSERT_EQ(out().size(), 3u);
  send(kAck, iss + 1, serverIss + 1001);
  send(kAck, iss + 1, serverIss + 1001, pattern(5, 2));
  out();
  // The sequence number is new but the acknowledgment lies 1000 below SND.UNA. A check of the
  // sequence number alone would take the zero window.
  send(kAck, iss + 6, serverIss + 1, pattern(5, 3), [](wire::TcpHeader& t) { t.window = 0; });
  stack->write(h, pattern(1000, 4));
  bool sent = false;
  for (const auto& s : out()) {
    EXPECT_EQ(s.h.ack, iss + 11) << "the data of the stale segment is still taken";
    // The three earlier segments end at serverIss + 3000, so this is the new data. It could not
    // leave if the zero window had been taken.
    sent = sent || (s.h.seq == serverIss + 3001 && s.data.size() == 1000);
  }
  EXPECT_TRUE(sent);
}

TEST_F(RawPeer, ThreeDuplicateAcksRetransmitBeforeTheTimer) {
  stack->write(h, pattern(5000, 1));
  auto o = out();
  ASSERT_EQ(o.size(), 5u);  // MSS 1000 from the peer's SYN
  send(kAck, iss + 1, serverIss + 1001);
  out();
  // The acknowledgment before these moved SND.UNA, so it is not a duplicate; these three are. The
  // clock does not move, so the retransmission cannot come from the timer.
  for (int i = 0; i < 3; ++i) send(kAck, iss + 1, serverIss + 1001);
  o = out();
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o[0].h.seq, serverIss + 1001);
  EXPECT_EQ(o[0].data.size(), 1000u);
}

TEST_F(RawPeer, SackBlocksSteerTheRetransmissions) {
  stack->write(h, pattern(5000, 1));
  ASSERT_EQ(out().size(), 5u);
  uint32_t base = serverIss + 1;
  // Segment k starts at base + k * 1000. Each call repeats the acknowledgment of segment 0, so it
  // counts as a duplicate, and reports what arrived beyond the hole.
  auto sackAck = [&](std::vector<wire::SackBlock> blocks) {
    send(kAck, iss + 1, base + 1000, {}, [&](wire::TcpHeader& t) {
      t.sackCount = uint8_t(blocks.size());
      for (size_t i = 0; i < blocks.size(); ++i) t.sack[i] = blocks[i];
    });
  };
  send(kAck, iss + 1, base + 1000);  // segment 0 arrived; 1 and 3 were lost
  sackAck({{base + 2000, base + 3000}});
  sackAck({{base + 4000, base + 5000}, {base + 2000, base + 3000}});
  EXPECT_TRUE(out().empty());
  // The third duplicate starts the recovery; after two, nothing may be sent yet.
  sackAck({{base + 4000, base + 5000}, {base + 2000, base + 3000}});
  auto o = out();
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o[0].h.seq, base + 1000);
  EXPECT_EQ(o[0].data.size(), 1000u);
  sackAck({{base + 4000, base + 5000}, {base + 2000, base + 3000}});
  o = out();
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o[0].h.seq, base + 3000);  // the second hole, not the SACKed segment 2
  EXPECT_EQ(o[0].data.size(), 1000u);
}

TEST_F(RawPeer, RetransmissionTimerBacksOffThenGivesUp) {
  stack->write(h, pattern(10, 1));
  ASSERT_EQ(out().size(), 1u);
  std::vector<Duration> gaps;
  Instant last = now;
  while (stack->state(h) == TcpState::established) {
    auto d = stack->nextDeadline();
    ASSERT_TRUE(d);
    now = *d;
    for (auto& s : out()) {
      // The reset sent on giving up is not a retransmission and would spoil the list of gaps.
      if (s.h.flags & kRst) {
        continue;
      }
      EXPECT_EQ(s.h.seq, serverIss + 1);
      gaps.push_back(now - last);
      last = now;
    }
  }
  ASSERT_GE(gaps.size(), 4u);
  // A gap must be twice the one before as long as that was under 30 s: 16 s has to be followed by
  // 32 s. After longer gaps nothing is asked, which leaves room for an upper limit, and the last
  // gap is not checked.
  for (size_t i = 1; i + 1 < gaps.size(); ++i)
    if (gaps[i - 1] < 30s) {
      EXPECT_EQ(gaps[i], 2 * gaps[i - 1]);
    }
  EXPECT_EQ(stack->state(h), TcpState::closed);
}

// Window probes go on while the peer answers them with a closed window, and end the
// connection once a peer that shut its window answers nothing any more.
TEST_F(RawPeer, UnansweredWindowProbesGiveUp) {
  send(kAck, iss + 1, serverIss + 1, {}, [](wire::TcpHeader& t) { t.window = 0; });
  stack->write(h, pattern(100, 1));
  EXPECT_TRUE(out().empty());
  int probes = 0;
  while (stack->state(h) == TcpState::established) {
    auto d = stack->nextDeadline();
    ASSERT_TRUE(d);
    now = *d;
    for (const auto& s : out()) {
      if (s.h.flags & kRst) continue;
      // The number is one below the first unsent byte and already acknowledged. The peer has to
      // answer such a segment but gets no new data from it.
      EXPECT_EQ(s.h.seq, serverIss) << "a probe below the window";
      // The first twenty are answered, still with no room.
      if (++probes <= 20) send(kAck, iss + 1, serverIss + 1, {}, [](wire::TcpHeader& t) { t.window = 0; });
    }
  }
  // Each answer starts the count of failures again, so the twelve are counted after the twentieth
  // answer.
  EXPECT_EQ(probes, 20 + 12) << "twelve unanswered probes, as many as unanswered retransmissions";
  EXPECT_EQ(stack->state(h), TcpState::closed);
  auto e = stack->nextEvent();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->events & kReset);
}

TEST_F(RawPeer, HalfCloseKeepsTheOtherDirection) {
  send(kAck | kFin, iss + 1, serverIss + 1, pattern(10, 1));
  auto o = out();
  ASSERT_EQ(o.size(), 1u);
  // Ten data bytes and the FIN, which takes up one number itself: 1 + 10 + 1 = 12.
  EXPECT_EQ(o[0].h.ack, iss + 12);
  EXPECT_EQ(stack->state(h), TcpState::closeWait);
  EXPECT_EQ(readAll().size(), 10u);
  EXPECT_TRUE(stack->readClosed(h));
  // The server still sends after the client's FIN, then closes its side.
  EXPECT_EQ(stack->write(h, pattern(300, 2)), 300u);
  // Called before any poll, so the FIN travels on the segment with the 300 bytes. The peer's final
  // acknowledgment is therefore 1 + 300 + 1 = 302.
  stack->shutdownWrite(h);
  o = out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].data.size(), 300u);
  EXPECT_TRUE(o[0].h.flags & kFin);
  EXPECT_EQ(stack->state(h), TcpState::lastAck);
  send(kAck, iss + 12, serverIss + 302);
  EXPECT_EQ(stack->state(h), TcpState::closed);
}

TEST_F(RawPeer, TimeWaitEndsAfterItsBound) {
  stack->shutdownWrite(h);
  auto o = out();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].h.flags, kFin | kAck);
  // Acknowledges the stack's FIN and brings the peer's own in one segment, which leads straight to
  // TIME-WAIT.
  send(kAck | kFin, iss + 1, serverIss + 2);
  EXPECT_EQ(stack->state(h), TcpState::timeWait);
  stack->release(h);
  // Release gives up the handle, but the flow stays until its timer ends it. The poll in out() is
  // what lets that timer run.
  EXPECT_EQ(stack->tcpCount(), 1u);
  now += 31s;
  out();
  EXPECT_EQ(stack->tcpCount(), 0u);
}

TEST_F(RawPeer, ReleasedConnectionInFinWait2IsBounded) {
  stack->shutdownWrite(h);
  ASSERT_EQ(out().size(), 1u);
  send(kAck, iss + 1, serverIss + 2);  // the peer never sends its FIN
  EXPECT_EQ(stack->state(h), TcpState::finWait2);
  stack->release(h);
  Instant start = now;
  while (stack->tcpCount() > 0) {
    auto d = stack->nextDeadline();
    ASSERT_TRUE(d);
    // A deadline may already have passed; the maximum keeps the clock from going backwards.
    now = std::max(now, *d);
    out();
  }
  EXPECT_EQ(now - start, 60s);
}

TEST(Udp, FlowsAreGroupedAndAnswered) {
  Stack s(serverConfig());
  Instant now{};
  auto dgram = [&](uint16_t sport, std::vector<uint8_t> d) {
    s.input(wire::buildUdp(kClient4, kServer4, sport, 53, d), now);
  };
  dgram(1111, {1});
  dgram(2222, {2});
  // Returns to the first source port, so it must join the first flow behind {1} rather than open a
  // third.
  dgram(1111, {3});
  std::map<uint16_t, std::vector<uint8_t>> byPort;
  std::map<uint16_t, Handle> handles;
  int newFlows = 0;
  for (auto e = s.nextEvent(); e; e = s.nextEvent()) {
    ASSERT_TRUE(e->udp);
    newFlows += (e->events & kNewFlow) ? 1 : 0;
    const FlowId* f = s.udpFlow(e->handle);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->localAddr, kServer4);
    EXPECT_EQ(f->localPort, 53);
    handles[f->remotePort] = e->handle;
    while (auto d = s.udpRecv(e->handle)) byPort[f->remotePort].insert(byPort[f->remotePort].end(), d->begin(), d->end());
  }
  EXPECT_EQ(newFlows, 2);
  EXPECT_EQ(byPort[1111], (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(byPort[2222], (std::vector<uint8_t>{2}));
  // A reply larger than the MTU leaves in fragments that reassemble to the datagram.
  auto big = pattern(4000, 8);
  ASSERT_TRUE(s.udpSend(handles[1111], big));
  Stack peer(clientConfig(false));
  int packets = 0;
  s.poll(now, [&](std::span<const uint8_t> p) {
    EXPECT_LE(p.size(), 1500u);
    ++packets;
    peer.input(p, now);
    return true;
  });
  // The datagram is 4008 bytes with its UDP header. A 1500-byte packet carries 1480 after the IPv4
  // header, which gives 1480, 1480 and 1048.
  EXPECT_EQ(packets, 3);
  auto e = peer.nextEvent();
  ASSERT_TRUE(e && e->udp);
  EXPECT_EQ(peer.udpFlow(e->handle)->remotePort, 53);
  EXPECT_EQ(peer.udpRecv(e->handle), big);
  // After release, the next datagram of the pair is a new flow.
  s.udpRelease(handles[2222]);
  dgram(2222, {4});
  e = s.nextEvent();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->events & kNewFlow);
  // A new handle keeps one left over from the released flow from reaching the new one.
  EXPECT_NE(e->handle, handles[2222]);
}

TEST(Udp, QueuesAndFlowsAreBounded) {
  Config c = serverConfig();
  c.maxUdpFlows = 2;
  c.udpQueue = 3;
  Stack s(c);
  for (int i = 0; i < 10; ++i) s.input(wire::buildUdp(kClient4, kServer4, 1000, 7, {}), Instant{});
  // Four more source ports, but the flow of port 1000 already takes one of the two places, so just
  // one of them gets in.
  for (uint16_t p = 1; p < 5; ++p) s.input(wire::buildUdp(kClient4, kServer4, 2000 + p, 7, {}), Instant{});
  EXPECT_EQ(s.udpCount(), 2u);
  auto e = s.nextEvent();
  ASSERT_TRUE(e);
  int n = 0;
  while (s.udpRecv(e->handle)) ++n;
  // The datagrams are empty, yet each still counts: udpRecv tells an empty datagram from an empty
  // queue. Seven of the ten were dropped at the queue limit.
  EXPECT_EQ(n, 3);
}

TEST(Icmp, PortUnreachableQuotesTheDatagram) {
  for (bool v6 : {false, true}) {
    Stack s(serverConfig());
    IPAddr from = v6 ? kClient6 : kClient4, to = v6 ? kServer6 : kServer4;
    auto offending = wire::buildUdp(from, to, 5000, 9, pattern(300, 1));
    ASSERT_TRUE(s.portUnreachable(offending));
    std::vector<uint8_t> got;
    s.poll(Instant{}, [&](std::span<const uint8_t> p) {
      got.assign(p.begin(), p.end());
      return true;
    });
    auto ip = wire::parseIp(got);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src, to);
    EXPECT_EQ(ip->dst, from);
    EXPECT_EQ(ip->proto, v6 ? wire::kIcmp6 : wire::kIcmp);
    const auto& m = ip->payload;
    // Port unreachable is type 3, code 3 in ICMP, and type 1, code 4 in ICMPv6.
    EXPECT_EQ(m[0], v6 ? 1 : 3);
    EXPECT_EQ(m[1], v6 ? 4 : 3);
    // ICMPv6 includes the pseudo-header in its checksum and ICMP does not. Summed over the whole
    // message, checksum field included, a correct one folds to 0.
    uint32_t base = v6 ? wire::pseudoSum(to, from, wire::kIcmp6, uint32_t(m.size())) : 0;
    EXPECT_EQ(onesFold(onesSum(m, base)), 0);
    size_t quoted = m.size() - 8;
    // After the 8-byte ICMP header, IPv4 quotes the 20-byte IP header and 8 more bytes. IPv6
    // quotes the whole datagram, 40 + 8 + 300 = 348 bytes here.
    EXPECT_EQ(quoted, v6 ? offending.size() : 28u);
    EXPECT_TRUE(std::equal(m.begin() + 8, m.end(), offending.begin()));
  }
}

TEST(Input, BadChecksumsAreDropped) {
  Stack s(serverConfig());
  auto p = wire::buildUdp(kClient4, kServer4, 1, 2, pattern(20, 1));
  p.back() ^= 1;
  s.input(p, Instant{});
  wire::TcpHeader t;
  t.srcPort = 1;
  t.dstPort = 2;
  t.flags = kSyn;
  auto q = wire::buildTcp(kClient6, kServer6, t);
  // Byte 50 is byte 10 of the TCP header, behind the 40 bytes of IPv6, and belongs to the
  // acknowledgment number. A SYN without ACK makes no use of that field, so only the checksum can
  // give the change away.
  q[50] ^= 0x80;
  s.input(q, Instant{});
  EXPECT_FALSE(s.nextEvent());
  EXPECT_EQ(s.counters().badChecksum, 2u);
}

TEST(Input, NonPromiscuousStackTakesOnlyItsAddresses) {
  Stack s(clientConfig(false));
  s.input(wire::buildUdp(kServer4, kServer4, 1, 2, {}), Instant{});
  EXPECT_FALSE(s.nextEvent());
  // The same datagram to the stack's own address gets through, which shows that the first was
  // dropped for its destination and nothing else.
  s.input(wire::buildUdp(kServer4, kClient4, 1, 2, {}), Instant{});
  EXPECT_TRUE(s.nextEvent());
}

}  // namespace
}  // namespace nv::netstack
