// The router at the packet level: the operating system is a queue of hand-made packets, the
// physical network a dial function that records what it is asked for.
#include "core/internal/split/router.hpp"

#include <set>

#include <gtest/gtest.h>

#include "core/base/checksum.hpp"
#include "core/internal/dns/message.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/internal/split/addresses/addresses.hpp"
#include "core/internal/split/echo.hpp"
#include "core/internal/split/router_testing.hpp"

namespace nv::split {
namespace {

using namespace testing;
using nw::kAck;
using nw::kRst;
using nw::kSyn;

// The client addresses serve as the tunnel's own, one for each family. direct4 is expected to be
// dialed directly and other4 to go into the tunnel.
const IPAddr client4 = ip("10.0.0.2");
const IPAddr client6 = ip("fd00::2");
const IPAddr direct4 = ip("45.67.89.10");
const IPAddr other4 = ip("8.8.8.8");

// An empty value counts as no reset, so a reply that never came fails the check instead of being
// dereferenced. The port ties the reset to one client connection.
bool isReset(const std::optional<Bytes>& b, uint16_t clientPort) {
  if (!b) return false;
  auto p = parse(*b);
  return p && p->tcp && (p->tcp->h.flags & kRst) && p->tcp->h.dstPort == clientPort;
}

bool isSynAck(const Bytes& b, uint16_t clientPort) {
  auto p = parse(b);
  // Both flags must be set: a bare SYN or a bare ACK does not pass.
  return p && p->tcp && (p->tcp->h.flags & (kSyn | kAck)) == (kSyn | kAck) && p->tcp->h.dstPort == clientPort;
}

TEST(RouterNew, RefusesIncompleteSettings) {
  asio::io_context io;
  auto dev = std::make_shared<MemDevice>();
  auto policy = std::make_shared<TestPolicy>(std::vector<const char*>{});
  DevicePath path;
  // New only checks that a dial function is there; these cases fail before anything could call it.
  path.Dial = [](ContextPtr, std::string, std::string) -> asio::awaitable<Result<netconn::ConnPtr>> { co_return ErrClosed; };
  struct Case {
    std::vector<IPAddr> assigned, dns;
    bool policy, dial;
    // The first three cases share one text because New tests the resolvers, policy and dial
    // function together. Addresses are checked after that, so the last two cases need all three
    // present to reach their own errors.
    const char* text;
  } cases[] = {
      {{client4}, {}, true, true, "split router needs DNS, rules and protected sockets"},
      {{client4}, {ip("1.1.1.1")}, false, true, "split router needs DNS, rules and protected sockets"},
      {{client4}, {ip("1.1.1.1")}, true, false, "split router needs DNS, rules and protected sockets"},
      {{}, {ip("1.1.1.1")}, true, true, "missing tunnel addresses or resolvers"},
      {{ip("192.0.2.54")}, {ip("1.1.1.1")}, true, true, "reserved split routing address"},
  };
  for (const auto& c : cases) {
    // A copy, so that removing the dial function in one case does not carry over to the next.
    DevicePath p = path;
    if (!c.dial) p.Dial = nullptr;
    auto r = New(io.get_executor(), Context::background(), dev, 1500, c.assigned, c.dns,
                 c.policy ? policy : nullptr, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(errorText(r.err), c.text);
  }
}

TEST(RouterPorts, WalksHeaders) {
  // An IPv4 UDP packet, a later IPv4 fragment, IPv6 behind a hop-by-hop header, a bare
  // hop-by-hop header and one whose length runs past the end.
  auto udp4 = udpPacket(client4, 1234, other4, 53, {1, 2});
  EXPECT_EQ(ports(udp4), std::make_tuple(uint8_t(17), uint16_t(1234), uint16_t(53)));
  auto frag = udp4;
  // Byte 7 is the low byte of the offset field: 1 means the data starts 8 bytes into the datagram.
  // The protocol is still known, the ports are not.
  frag[7] = 1;
  EXPECT_EQ(ports(frag), std::make_tuple(uint8_t(17), uint16_t(0), uint16_t(0)));

  auto tcp6 = tcpPacket(client6, 4000, ip("2a0a:1::1"), 443, kSyn);
  Bytes hop = {6, 0, 0, 0, 0, 0, 0, 0};  // next header TCP, 8 bytes
  Bytes behind(tcp6.begin(), tcp6.begin() + 40);
  // The IPv6 header now names hop-by-hop (0) as the next header. That header in turn names TCP
  // (6), and its length byte 0 means 8 bytes, so the ports are read at offset 40 + 8 = 48.
  behind[6] = 0;
  behind.insert(behind.end(), hop.begin(), hop.end());
  behind.insert(behind.end(), tcp6.begin() + 40, tcp6.end());
  EXPECT_EQ(ports(behind), std::make_tuple(uint8_t(6), uint16_t(4000), uint16_t(443)));

  Bytes bare(tcp6.begin(), tcp6.begin() + 40);
  // The walk needs 2 bytes at offset 40 of a 40-byte packet, so it gives up with protocol 0.
  bare[6] = 0;
  EXPECT_EQ(std::get<0>(ports(bare)), 0);

  Bytes overrun(tcp6.begin(), tcp6.begin() + 40);
  overrun[6] = 0;
  Bytes longHop = {6, 4, 0, 0, 0, 0, 0, 0};  // claims 40 bytes
  overrun.insert(overrun.end(), longHop.begin(), longHop.end());
  // The position becomes 40 + 40 = 80 in a packet of 48 bytes. The protocol was already read from
  // the header, so it is kept while the ports stay 0.
  EXPECT_EQ(ports(overrun), std::make_tuple(uint8_t(6), uint16_t(0), uint16_t(0)));
}

TEST(Router, NonDirectPacketsGoToTheTunnelUnchangedAndAFullQueueDrops) {
  RouterRig rig;
  ASSERT_EQ(rig.make(), nullptr);
  auto p = udpPacket(client4, 5000, other4, 9999, {'h', 'i'});
  rig.send(p);
  ASSERT_TRUE(rig.runUntil([&] { return rig.tunnel.size() == 1; }));
  // Compares the whole packet: nothing in its headers may change on the way to the tunnel.
  EXPECT_EQ(rig.tunnel[0], p);
  EXPECT_EQ(rig.router->counters().vpn_packets, 1u);

  // A bare IPv6 header whose next header is hop-by-hop has protocol 0: off the list it is
  // queued like any other packet.
  Bytes bare = {0x60, 0, 0, 0, 0, 0, 0, 64};
  // The first 8 bytes above give version 6, payload length 0, next header 0 and hop limit 64; the
  // source and destination addresses complete the 40 bytes.
  bare.insert(bare.end(), client6.bytes16().begin(), client6.bytes16().end());
  auto far6 = ip("2001:4860::1");
  bare.insert(bare.end(), far6.bytes16().begin(), far6.bytes16().end());
  rig.send(bare);
  ASSERT_TRUE(rig.runUntil([&] { return rig.tunnel.size() == 2; }));
  EXPECT_EQ(rig.tunnel[1], bare);

  // A source that is no tunnel address, and a non-IP packet: dropped.
  rig.send(udpPacket(ip("10.0.0.3"), 5000, other4, 9999, {'x'}));
  rig.send(Bytes{1, 2, 3});
  // A drop leaves no event to wait for, so the loop runs for a while before the counts are
  // checked.
  rig.settle();
  EXPECT_EQ(rig.tunnel.size(), 2u);
  EXPECT_TRUE(rig.drain().empty());
}

TEST(Router, TunnelQueueHoldsAtMost128) {
  // Nobody reads the tunnel here.
  asio::io_context io;
  auto dev = std::make_shared<MemDevice>();
  DevicePath path;
  path.Dial = [](ContextPtr, std::string, std::string) -> asio::awaitable<Result<netconn::ConnPtr>> { co_return ErrClosed; };
  auto r = New(io.get_executor(), Context::background(), dev, 1500, {client4}, {ip("1.1.1.1")},
               std::make_shared<TestPolicy>(std::vector<const char*>{}), path);
  ASSERT_TRUE(r);
  // All 130 packets wait in the device before the loop first runs, two more than the tunnel queue
  // holds.
  for (int i = 0; i < 130; ++i) dev->in.tryPush(udpPacket(client4, uint16_t(2000 + i), other4, 9999, {1}));
  for (int i = 0; i < 50 && dev->in.size() > 0; ++i) {
    // A run that ends for lack of work leaves the context stopped, so restart is needed before
    // each further run.
    io.restart();
    io.run_for(5ms);
  }
  io.restart();
  io.run_for(20ms);
  // Packets 129 and 130 are dropped after their turns run out, and dropped packets are not
  // counted.
  EXPECT_EQ(r.value->counters().vpn_packets, 128u);
  EXPECT_EQ(dev->in.size(), 0u);  // the device pump went on
  // Posted, because only this thread runs the loop: called directly, Close could post its work and
  // then wait for a loop that nobody is running.
  asio::post(io, [&] { r.value->Close(); });
  io.restart();
  io.run_for(50ms);
  // After the close, ReadPacket still hands out what was queued, then the cause.
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto p = co_await r.value->ReadPacket();
          if (!p) break;
        }
        ended = true;
      },
      asio::detached);
  io.restart();
  io.run_for(50ms);
  EXPECT_TRUE(ended);
  // A second Close does nothing and returns at once, so it can be called here without running the
  // loop.
  EXPECT_EQ(r.value->Close(), nullptr);
}

// A device that hands out its backlog without suspending fills the tunnel queue faster than
// a reader on the same thread that takes one packet a turn: the reader gets its turns and
// nothing is lost.
TEST(Router, ABacklogReachesASlowerReaderOnTheSameThreadWhole) {
  asio::io_context io;
  auto dev = std::make_shared<MemDevice>();
  DevicePath path;
  path.Dial = [](ContextPtr, std::string, std::string) -> asio::awaitable<Result<netconn::ConnPtr>> { co_return ErrClosed; };
  auto r = New(io.get_executor(), Context::background(), dev, 1500, {client4}, {ip("1.1.1.1")},
               std::make_shared<TestPolicy>(std::vector<const char*>{}), path);
  ASSERT_TRUE(r);
  // Well over the 128 places in the queue, so the device pump must find it full many times.
  const size_t n = 600;
  for (size_t i = 0; i < n; ++i) dev->in.tryPush(udpPacket(client4, uint16_t(2000 + i), other4, 9999, {1}));
  size_t got = 0;
  asio::co_spawn(
      io,
      [&, router = r.value]() -> asio::awaitable<void> {
        for (;;) {
          auto p = co_await router->ReadPacket();
          if (!p) co_return;
          ++got;
          // Gives up the thread after each packet, which makes this reader as slow as one packet a
          // turn. The pump's posts in enqueue take turns with it, and a place comes free before
          // the 8 turns are over.
          co_await asio::post(io, asio::use_awaitable);
        }
      },
      asio::detached);
  // Stops after 5 s, so that a lost packet shows up as a wrong count and not as a hang.
  for (auto end = std::chrono::steady_clock::now() + 5s; got < n && std::chrono::steady_clock::now() < end;) {
    io.restart();
    io.run_for(5ms);
  }
  EXPECT_EQ(got, n);
  // The counter rises only for queued packets, so equality also shows that none was dropped on the
  // way in.
  EXPECT_EQ(r.value->counters().vpn_packets, n);
  asio::post(io, [&] { r.value->Close(); });
  io.restart();
  io.run_for(50ms);
}

TEST(Router, WritePacketSteersDnsAnswersToTheRemoteStack) {
  RouterRig rig;
  ASSERT_EQ(rig.make(), nullptr);
  bool done = false;
  asio::co_spawn(
      rig.io,
      [&]() -> asio::awaitable<void> {
        Bytes dns = udpPacket(ip("1.1.1.1"), 53, client4, 40000, Bytes{1, 2});
        // Differs from the DNS packet in its source port and payload, so the port alone decides
        // where it goes.
        Bytes mdns = udpPacket(ip("1.1.1.1"), 5353, client4, 40000, Bytes{3, 4});
        // Three bytes are no valid IP packet. WritePacket drops them and still reports success,
        // since an error would suggest that the session had failed.
        Bytes junk = {0x45, 0, 0};
        Error a = co_await rig.router->WritePacket(std::move(dns));
        Error b = co_await rig.router->WritePacket(std::move(mdns));
        Error c = co_await rig.router->WritePacket(std::move(junk));
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(c, nullptr);
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(rig.runUntil([&] { return done; }));
  rig.settle(50ms);
  auto out = rig.drain();
  // One packet reached the device: the DNS answer went to the remote stack and the junk nowhere.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse(out[0])->udp->srcPort, 5353);
}

// dialFails makes the rig's dial return an error; dials says whether a dial is expected to be
// tried at all.
struct RefusedCase {
  const char* name;
  IPAddr dst;
  uint16_t port;
  bool dialFails;
  bool dials;
};

class RouterRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RouterRefuses, WithAResetBeforeTheHandshake) {
  const auto& c = GetParam();
  RouterRig rig;
  if (c.dialFails) rig.dialError = makeError("connect: connection refused");
  ASSERT_EQ(rig.make(), nullptr);
  rig.send(tcpPacket(client4, 41000, c.dst, c.port, kSyn));
  // The first packet back must be the reset. A SYN-ACK here would mean that the client was told of
  // a connection before the dial had succeeded.
  auto reply = rig.next();
  EXPECT_TRUE(isReset(reply, 41000));
  EXPECT_EQ(rig.dials.size(), c.dials ? 1u : 0u);
  rig.settle(50ms);
  // A refused request must give its flow slot back, and the counter must leave it out.
  EXPECT_EQ(rig.router->flows(), 0u);
  EXPECT_EQ(rig.router->counters().direct_tcp, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouterRefuses,
    ::testing::Values(RefusedCase{"dial_refused", direct4, 80, true, true},
                      RefusedCase{"expired_alias", ip("198.18.0.5"), 80, false, false},
                      RefusedCase{"resolver_853", dns4, 853, false, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Router, Port53IsServedLocallyWithoutADial) {
  RouterRig rig;
  ASSERT_EQ(rig.make(), nullptr);
  // The destination is off the list, so the port is the sole reason to keep this connection out of
  // the tunnel.
  rig.send(tcpPacket(client4, 41003, other4, 53, kSyn));
  auto reply = rig.next();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(isSynAck(*reply, 41003));
  // Four bytes are shorter than the 12-byte DNS header, so there is no query that could be
  // forwarded, and the tunnel must stay empty.
  rig.send(udpPacket(client6, 41004, ip("2001:4860::1"), 53, {0, 1, 2, 3}));
  rig.send(udpPacket(client4, 41005, dns4, 53, {0, 1, 2, 3}));
  rig.settle();
  EXPECT_TRUE(rig.dials.empty());
  EXPECT_TRUE(rig.tunnel.empty());
  // DNS served by the router itself does not count as a direct flow.
  EXPECT_EQ(rig.router->counters().direct_tcp, 0u);
  EXPECT_EQ(rig.router->counters().direct_udp, 0u);
}

// A name off the list is asked through the tunnel from the remote stack; the answer comes
// back through WritePacket and reaches the client from the virtual resolver.
TEST(Router, DnsThroughTheTunnelUsesTheRemoteStack) {
  RouterRig rig;
  ASSERT_EQ(rig.make(), nullptr);
  dns::Message q;
  q.header.id = 0x5151;
  q.header.rd = true;
  q.questions.push_back({"example.org.", 1, dns::kClassIN});
  auto query = dns::encode(q).value;
  // Port 5353 is the client's own; the answer must come back to it from the address asked here.
  rig.send(udpPacket(client4, 5353, dns4, 53, query));

  ASSERT_TRUE(rig.runUntil([&] { return !rig.tunnel.empty(); }));
  auto sent = parse(rig.tunnel[0]);
  ASSERT_TRUE(sent && sent->udp);
  // The query leaves from the assigned tunnel address and goes to the real resolver, not to the
  // virtual one the client asked.
  EXPECT_EQ(sent->ip.src, client4);
  EXPECT_EQ(sent->ip.dst, ip("10.0.0.53"));
  EXPECT_EQ(sent->udp->dstPort, 53);
  // The payload matches byte for byte, so the query's id is also kept.
  EXPECT_EQ(Bytes(sent->udp->payload.begin(), sent->udp->payload.end()), query);

  dns::Message a = q;
  a.header.qr = true;
  a.header.ra = true;
  a.answers.push_back(dns::Record::a("example.org.", 60, ip("93.184.216.34")));
  // Addressed to the source port that the remote stack chose for its own query, which differs in
  // role from the client's port 5353.
  Bytes answer = udpPacket(ip("10.0.0.53"), 53, client4, sent->udp->srcPort, dns::encode(a).value);
  bool written = false;
  asio::co_spawn(
      rig.io,
      [&]() -> asio::awaitable<void> {
        Error e = co_await rig.router->WritePacket(std::move(answer));
        EXPECT_EQ(e, nullptr);
        written = true;
      },
      asio::detached);
  auto out = rig.next();
  ASSERT_TRUE(out);
  EXPECT_TRUE(written);
  auto got = parse(*out);
  ASSERT_TRUE(got && got->udp);
  EXPECT_EQ(got->ip.src, dns4);
  EXPECT_EQ(got->udp->srcPort, 53);
  EXPECT_EQ(got->udp->dstPort, 5353);
  auto m = dns::decode(got->udp->payload);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.value.header.id, 0x5151);
  ASSERT_EQ(m.value.answers.size(), 1u);
  EXPECT_EQ(m.value.answers[0].address, ip("93.184.216.34"));
  EXPECT_EQ(rig.router->counters().vpn_dns, 1u);
  // The query went through the tunnel, so the physical network saw nothing of it.
  EXPECT_TRUE(rig.dials.empty());
}

// A resolver of the physical network that answers every A query with one address.
class AnsweringConn final : public netconn::Conn {
 public:
  explicit AnsweringConn(IPAddr answer) : answer_(answer) {}
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
    // The check is repeated after each wake, since both write and close wake the reader. Replies
    // already queued are delivered before a close is reported.
    while (replies_.empty()) {
      if (closed_) co_return ErrClosed;
      co_await w_.wait(std::nullopt);
    }
    Bytes r = std::move(replies_.front());
    replies_.erase(replies_.begin());
    // One read takes one whole reply, as with a datagram socket; whatever does not fit the buffer
    // is lost.
    size_t n = std::min(buf.size(), r.size());
    std::copy_n(r.begin(), n, buf.begin());
    co_return n;
  }
  asio::awaitable<Error> write(std::span<const uint8_t> b) override {
    auto q = dns::decode(b);
    if (!q.err) {
      // Starting from the decoded query keeps its id and question, which the answer has to match.
      dns::Message a = q.value;
      a.header.qr = true;
      a.header.ra = true;
      a.answers.push_back(dns::Record::a(a.questions[0].name, 20, answer_));
      replies_.push_back(dns::encode(a).value);
      w_.wake();
    }
    co_return nullptr;
  }
  void setReadDeadline(netconn::Deadline) override {}
  void setWriteDeadline(netconn::Deadline) override {}
  bool closeWrite() override { return false; }
  void close() override {
    closed_ = true;
    // Without this wake, a reader waiting for a reply would never notice the close.
    w_.wake();
  }

 private:
  IPAddr answer_;
  std::vector<Bytes> replies_;
  bool closed_ = false;
  Waker w_;
};

// A policy name is resolved directly and answered with an alias; a connection to the alias is
// dialed to the real address, and a new network ends that connection and forgets the alias.
TEST(Router, AliasesLeadToTheRealAddressUntilTheNetworkChanges) {
  RouterRig rig;
  rig.policy = std::make_shared<TestPolicy>(std::vector<const char*>{"45.67.89.0/24"},
                                            std::vector<std::string>{"shop.example"});
  rig.resolvers = {ip("77.88.8.8")};
  rig.dialHook = [](const std::string& network, const std::string& address) -> netconn::ConnPtr {
    // An address of a listed name that is not on the address list itself gets an alias.
    if (network == "udp" && address == "77.88.8.8:53") return std::make_shared<AnsweringConn>(ip("95.1.2.3"));
    return nullptr;
  };
  ASSERT_EQ(rig.make(), nullptr);
  dns::Message q;
  q.header.id = 7;
  q.header.rd = true;
  q.questions.push_back({"shop.example.", 1, dns::kClassIN});
  rig.send(udpPacket(client4, 5300, dns4, 53, dns::encode(q).value));
  auto out = rig.next();
  ASSERT_TRUE(out);
  auto m = dns::decode(parse(*out)->udp->payload);
  ASSERT_FALSE(m.err);
  ASSERT_EQ(m.value.answers.size(), 1u);
  IPAddr alias = m.value.answers[0].address;
  EXPECT_TRUE(isAlias(alias)) << alias.str();
  EXPECT_EQ(rig.router->counters().direct_dns, 1u);

  rig.send(tcpPacket(client4, 41020, alias, 443, kSyn));
  auto reply = rig.next();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(isSynAck(*reply, 41020));
  // The alias has been turned back into the real address before the dial.
  ASSERT_EQ(rig.dials.back(), "tcp 95.1.2.3:443");
  auto direct = rig.directs.back();

  rig.router->NetworkChanged();
  ASSERT_TRUE(rig.runUntil([&] { return direct->closed && rig.router->flows() == 0; }));
  // Removes what the ended flow still sent, so that the next packet read belongs to port 41021.
  rig.drain();
  size_t dialed = rig.dials.size();
  rig.send(tcpPacket(client4, 41021, alias, 443, kSyn));
  // The alias table was emptied, so the same alias now leads nowhere: the SYN is reset and the
  // number of dials stays the same.
  EXPECT_TRUE(isReset(rig.next(), 41021));
  EXPECT_EQ(rig.dials.size(), dialed);
}

TEST(Router, NonpublicTargetOnTheListIsNotDialed) {
  RouterRig rig;
  // The list itself contains the private range, so it is the check for public addresses that has
  // to refuse this target.
  rig.policy = std::make_shared<TestPolicy>(std::vector<const char*>{"192.168.0.0/16"});
  ASSERT_EQ(rig.make(), nullptr);
  rig.send(tcpPacket(client4, 41001, ip("192.168.1.1"), 80, kSyn));
  EXPECT_TRUE(isReset(rig.next(), 41001));
  EXPECT_TRUE(rig.dials.empty());
}

TEST(Router, DirectSynIsAcceptedOnlyAfterTheDial) {
  RouterRig rig;
  ASSERT_EQ(rig.make(), nullptr);
  rig.send(tcpPacket(client4, 41002, direct4, 443, kSyn));
  auto reply = rig.next();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(isSynAck(*reply, 41002));
  // The dial is already recorded when the SYN-ACK is seen, with the destination the client asked
  // for.
  ASSERT_EQ(rig.dials.size(), 1u);
  EXPECT_EQ(rig.dials[0], "tcp 45.67.89.10:443");
  EXPECT_EQ(rig.router->counters().direct_tcp, 1u);
  EXPECT_EQ(rig.router->flows(), 1u);

  // A new network ends the flow: its direct connection is closed and the slot comes back.
  rig.router->NetworkChanged();
  // The flow ends through its network's context alone; the router goes on running.
  EXPECT_TRUE(rig.runUntil([&] { return rig.directs[0]->closed && rig.router->flows() == 0; }));
}

TEST(Router, FlowSlotsRunOutAt256AndComeBack) {
  RouterRig rig;
  ASSERT_EQ(rig.make(), nullptr);
  // 128 requests at most are held in the stack at once, so the SYNs go in two rounds.
  for (int round = 0; round < 2; ++round) {
    // The two rounds use ports 10000 to 10127 and 10128 to 10255, so each SYN is a flow of its
    // own.
    for (int i = 0; i < 128; ++i) rig.send(tcpPacket(client4, uint16_t(10000 + round * 128 + i), direct4, 80, kSyn));
    ASSERT_TRUE(rig.runUntil([&] { return rig.router->flows() == size_t(128 * (round + 1)) && rig.directs.size() == size_t(128 * (round + 1)); }));
  }
  // Each held flow answers its SYN once; the SYNs are never acknowledged, so a loaded machine
  // that takes over a second from here on also sees those answers again. Wait for every first
  // answer, and leave the held flows' answers out of what follows.
  auto held = [](const Bytes& b) {
    auto p = parse(b);
    return p && p->tcp && (p->tcp->h.flags & (kSyn | kAck)) == (kSyn | kAck) && p->tcp->h.dstPort >= 10000 &&
           p->tcp->h.dstPort < 10256;
  };
  // A set, because repeated answers to one SYN must count once.
  std::set<uint16_t> answered;
  ASSERT_TRUE(rig.runUntil([&] {
    for (auto& b : rig.drain())
      if (held(b)) answered.insert(parse(b)->tcp->h.dstPort);
    return answered.size() == 256u;
  }));
  auto others = [&] {
    std::vector<Bytes> out;
    // Draining also discards the held flows' repeated answers, so the result is only what the
    // later requests caused.
    for (auto& b : rig.drain())
      if (!held(b)) out.push_back(std::move(b));
    return out;
  };
  auto nextOther = [&]() -> std::optional<Bytes> {
    std::vector<Bytes> got;
    // The condition itself drains the device, so the packets it finds are kept in got; a second
    // drain would come back empty.
    if (!rig.runUntil([&] { return !(got = others()).empty(); }, 5s)) return std::nullopt;
    EXPECT_EQ(got.size(), 1u);
    return got.front();
  };
  EXPECT_EQ(rig.router->flows(), 256u);

  // A further TCP request is reset; a new UDP flow gets nothing and dials nothing.
  rig.send(tcpPacket(client4, 20000, direct4, 80, kSyn));
  // Request 257 finds no free slot. TCP can say so with a reset, while the datagram after it is
  // just dropped.
  EXPECT_TRUE(isReset(nextOther(), 20000));
  rig.send(udpPacket(client4, 20001, direct4, 5000, {1, 2, 3}));
  rig.settle();
  EXPECT_TRUE(others().empty());
  // Neither of the two refused flows got as far as a dial.
  EXPECT_EQ(rig.dials.size(), 256u);

  // One flow ends (its client resets it); the next request is served.
  rig.send(tcpPacket(client4, 10000, direct4, 80, kRst | kAck, 1001, 0));
  // The reset came from port 10000, the first of the held flows, and must free exactly one slot.
  ASSERT_TRUE(rig.runUntil([&] { return rig.router->flows() == 255u; }));
  rig.send(tcpPacket(client4, 20002, direct4, 80, kSyn));
  auto reply = nextOther();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(isSynAck(*reply, 20002));
}

TEST(Router, UdpRelayEndsWhenIdleAndTheNextDatagramStartsAFreshFlow) {
  RouterRig rig;
  Tuning t;
  // Replaces the usual 120 s, so that the idle end happens within the test.
  t.udpIdle = 150ms;
  ASSERT_EQ(rig.make({client4, client6}, t), nullptr);
  rig.send(udpPacket(client4, 30000, direct4, 7000, {'a'}));
  ASSERT_TRUE(rig.runUntil([&] { return rig.directs.size() == 1 && !rig.directs[0]->written.empty(); }));
  EXPECT_EQ(rig.dials[0], "udp 45.67.89.10:7000");
  EXPECT_EQ(rig.directs[0]->written[0], Bytes{'a'});
  EXPECT_EQ(rig.router->counters().direct_udp, 1u);
  // Nothing is sent meanwhile, so the idle time alone must close the direct connection and free
  // the slot.
  ASSERT_TRUE(rig.runUntil([&] { return rig.directs[0]->closed && rig.router->flows() == 0; }));

  rig.send(udpPacket(client4, 30000, direct4, 7000, {'b'}));
  // The client reuses its port and destination, yet this must be a second dial: a datagram written
  // to the closed connection would be lost.
  ASSERT_TRUE(rig.runUntil([&] { return rig.directs.size() == 2 && !rig.directs[1]->written.empty(); }));
  EXPECT_EQ(rig.directs[1]->written[0], Bytes{'b'});
  EXPECT_EQ(rig.router->counters().direct_udp, 2u);
}

// length is the size of the whole offending packet, quoted the number of its bytes the reply must
// carry back.
struct UnreachableCase {
  const char* name;
  bool v6;
  size_t length;
  size_t quoted;
};

class RouterUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(RouterUnreachable, AnswersPlaceholderTrafficThatCannotLeave) {
  const auto& c = GetParam();
  RouterRig rig;
  // Without a tunnel address of a family, that family's placeholder may only go direct.
  ASSERT_EQ(rig.make({c.v6 ? client4 : client6}), nullptr);
  // The sender is the address accepted for the family that has no tunnel address; the reply must
  // come from the same family's virtual resolver.
  IPAddr sender = c.v6 ? local6 : local4, from = c.v6 ? dns6 : dns4;
  IPAddr to = c.v6 ? ip("2001:4860::8") : other4;
  // The IPv6 and UDP headers take 40 + 8 = 48 bytes, IPv4 and UDP 20 + 8 = 28. A length of 1400
  // thus leaves 1352 or 1372 bytes of payload, and 40 leaves 12.
  Bytes payload(c.length - (c.v6 ? 48 : 28), 0x5a);
  auto offending = udpPacket(sender, 6000, to, 9999, payload);
  ASSERT_EQ(offending.size(), c.length);
  rig.send(offending);
  auto reply = rig.next();
  ASSERT_TRUE(reply);
  auto p = parse(*reply);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ip.src, from);
  EXPECT_EQ(p->ip.dst, sender);
  EXPECT_EQ(p->ip.proto, c.v6 ? 58 : 1);
  auto m = p->ip.payload;
  // The ICMP header takes 8 bytes, and the quoted start of the packet follows it.
  ASSERT_EQ(m.size(), 8 + c.quoted);
  // Destination unreachable is type 1 in ICMPv6 and type 3 in ICMP; code 0 means no route or
  // network unreachable.
  EXPECT_EQ(m[0], c.v6 ? 1 : 3);
  EXPECT_EQ(m[1], 0);
  // The ICMPv6 checksum also covers the addresses, length and protocol, the ICMP one only the
  // message. Summed over a message that includes its own checksum, a correct one gives 0.
  uint32_t pseudo = c.v6 ? nw::pseudoSum(from, sender, 58, uint32_t(m.size())) : 0;
  EXPECT_EQ(internetChecksum(m, pseudo), 0);
  EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 8), Bytes(4, 0));
  EXPECT_EQ(Bytes(m.begin() + 8, m.end()), Bytes(offending.begin(), offending.begin() + long(c.quoted)));
  EXPECT_TRUE(rig.tunnel.empty());
}

// The long packets are quoted up to 256 bytes, and the short one, at 40, in full.
INSTANTIATE_TEST_SUITE_P(Sizes, RouterUnreachable,
                         ::testing::Values(UnreachableCase{"long", false, 1400, 256},
                                           UnreachableCase{"short", false, 40, 40},
                                           UnreachableCase{"long6", true, 1400, 256}),
                         [](const auto& i) { return std::string(i.param.name); });

// A device that stops taking packets holds up the replies, not memory: beyond a small
// backlog they are dropped and counted.
TEST(Router, UnreachableRepliesWaitInABoundedBacklog) {
  RouterRig rig;
  const size_t room = 4;
  // The device takes 4 packets and then makes its writer wait, as nobody reads it until the loop
  // at the end.
  rig.dev = std::make_shared<MemDevice>(room);
  ASSERT_EQ(rig.make({client6}), nullptr);
  const size_t sent = 1000;
  for (size_t i = 0; i < sent; ++i) rig.send(udpPacket(local4, uint16_t(7000 + i), other4, 9999, {1}));
  // The device pump must read all the packets although no reply can leave: reply never waits, it
  // queues or drops.
  ASSERT_TRUE(rig.runUntil([&] { return rig.dev->in.size() == 0; }));
  rig.settle(50ms);
  // Taken before the device is read: 4 replies are in it, 64 in the backlog and 1 in the waiting
  // write, so 1000 - 69 = 931 were dropped.
  uint64_t dropped = rig.router->dropped();
  // The device's room, the backlog and the one reply being written.
  EXPECT_EQ(dropped, sent - room - kReplyBacklog - 1);
  size_t replies = 0;
  for (;;) {
    // Each read makes room for the waiting writer, which then moves the next reply along; 200 ms
    // without one means that the backlog is empty.
    auto r = rig.next(200ms);
    if (!r) break;
    ++replies;
  }
  // The 69 replies delivered and the 931 dropped account for each packet sent.
  EXPECT_EQ(replies + dropped, sent);
  EXPECT_TRUE(rig.tunnel.empty());
}

TEST(Router, PlaceholderSourcesReachDirectDestinationsAndPingsGetNoUnreachable) {
  RouterRig rig;
  ASSERT_EQ(rig.make({client6}), nullptr);
  // IPv4 has no tunnel address here, but a direct destination does not need one, so the connection
  // is accepted as usual.
  rig.send(tcpPacket(local4, 6001, direct4, 80, kSyn));
  auto reply = rig.next();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(isSynAck(*reply, 6001));

  EchoMessage req{8, 0, 1, 1, {1, 2, 3}};
  auto icmp = encodeEcho(req, local4, other4);
  // A ping to a destination off the list can go neither way; it is dropped without the unreachable
  // reply that UDP would get.
  rig.send(packet::Datagram(local4, other4, 1, icmp));
  rig.settle();
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_TRUE(rig.tunnel.empty());
}

TEST(RouterEcho, RelaysPingsToDirectAddresses) {
  RouterRig rig;
  std::vector<std::pair<IPAddr, Bytes>> sent;
  // The echo function captures this by reference, so setting it later changes the replies without
  // building a new rig.
  bool corrupt = false;
  rig.echo = [&](ContextPtr, IPAddr dst, std::vector<uint8_t> msg) -> asio::awaitable<Result<std::vector<uint8_t>>> {
    sent.emplace_back(dst, msg);
    auto m = decodeEcho(msg);
    // Echo replies are type 0 in ICMP and 129 in ICMPv6.
    m->type = dst.is4() ? 0 : 129;
    m->identifier = 0x9999;  // the far side's socket may use another identifier
    if (corrupt) m->sequence++;
    co_return encodeEcho(*m, dst, dst);
  };
  ASSERT_EQ(rig.make(), nullptr);

  struct Case {
    IPAddr src, dst;
    uint8_t proto, request, reply;
  } cases[] = {{client4, direct4, 1, 8, 0}, {client6, ip("2a0a:1::7"), 58, 128, 129}};
  for (const auto& c : cases) {
    // Has its own identifier, 0x4242, which the client must get back although the echo function
    // answers with 0x9999.
    EchoMessage req{c.request, 0, 0x4242, 9, {'p', 'i', 'n', 'g'}};
    rig.send(packet::Datagram(c.src, c.dst, c.proto, encodeEcho(req, c.src, c.dst)));
    auto out = rig.next();
    ASSERT_TRUE(out);
    auto p = parse(*out);
    ASSERT_TRUE(p);
    // The reply must seem to come from the pinged address, or the client would not match it to its
    // request.
    EXPECT_EQ(p->ip.src, c.dst);
    EXPECT_EQ(p->ip.dst, c.src);
    EXPECT_EQ(p->ip.hopLimit, 64);
    auto m = decodeEcho(p->ip.payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, c.reply);
    EXPECT_EQ(m->identifier, 0x4242);
    EXPECT_EQ(m->sequence, 9);
    EXPECT_EQ(m->data, req.data);
    uint32_t pseudo = 0;
    // Only ICMPv6 includes the addresses in its checksum, so the router has to compute it for the
    // addresses the client sees.
    if (c.dst.is6()) pseudo = nw::pseudoSum(c.dst, c.src, 58, uint32_t(p->ip.payload.size()));
    EXPECT_EQ(internetChecksum(p->ip.payload, pseudo), 0);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, direct4);

  // No answer: a reply that does not match, an off-list destination, the resolver, a code
  // other than 0, an alias nobody handed out.
  corrupt = true;
  EchoMessage req{8, 0, 1, 2, {'x'}};
  rig.send(packet::Datagram(client4, direct4, 1, encodeEcho(req, client4, direct4)));
  // The resolver's address and an alias without an entry both count as direct in route, yet there
  // is no real host behind them to ping.
  for (IPAddr dst : {dns4, ip("198.18.0.9")}) rig.send(packet::Datagram(client4, dst, 1, encodeEcho(req, client4, dst)));
  EchoMessage coded{8, 1, 1, 2, {'x'}};
  rig.send(packet::Datagram(client4, direct4, 1, encodeEcho(coded, client4, direct4)));
  rig.settle(200ms);
  EXPECT_TRUE(rig.drain().empty());
  // Two from the cases above and one with the wrong sequence number: the other requests were
  // refused before the echo function was called.
  EXPECT_EQ(sent.size(), 3u);
  // Unanswered pings must give back their slots as well.
  EXPECT_EQ(rig.router->flows(), 0u);
}

TEST(Router, CloseEndsEverythingAndReadPacketFailsAtOnce) {
  RouterRig rig;
  ASSERT_EQ(rig.make(), nullptr);
  rig.send(tcpPacket(client4, 41010, direct4, 443, kSyn));
  ASSERT_TRUE(rig.next());
  // Posted so that it runs on the loop's own thread, where Close does its work at once instead of
  // waiting.
  asio::post(rig.io, [&] { rig.router->Close(); });
  // Close itself only starts the ending; the flow closes its connection and frees its slot in
  // later turns of the loop.
  ASSERT_TRUE(rig.runUntil([&] { return rig.directs[0]->closed && rig.router->flows() == 0 && rig.dev->closed; }));
  Error err;
  bool done = false;
  asio::co_spawn(
      rig.io,
      [&]() -> asio::awaitable<void> {
        auto p = co_await rig.router->ReadPacket();
        err = p.err;
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(rig.runUntil([&] { return done; }));
  // The pumps end after the close with errors of their own, but the cause given by Close must be
  // the one reported.
  EXPECT_TRUE(is(err, ErrClosed));
  // Repeating the call returns at once even though nobody runs the loop now.
  EXPECT_EQ(rig.router->Close(), nullptr);
}

}  // namespace
}  // namespace nv::split
