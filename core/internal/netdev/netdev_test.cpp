/*
 * Checks the echo matching rules on hand-built ICMP messages, interface binding on real sockets,
 * and whole echo exchanges inside the NetnsPair fixture. The matching test compares bytes and
 * needs no network, while the binding test reads the kernel's view back with getsockopt. For the
 * exchanges, `runEcho` turns the coroutine into a blocking call that has its own io_context and
 * time limit.
 */
#include "core/internal/netdev/netdev.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/netns_pair.hpp"

namespace nv::netdev {
namespace {
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// Identifier and sequence are big-endian: id 0x1234 and seq 7 give 12 34 00 07 in bytes 4 to 7.
// The checksum bytes stay zero, and the payload is letters counted up from 'a'.
Bytes request(uint8_t type, uint16_t id, uint16_t seq, size_t data = 8) {
  Bytes b = {type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
  for (size_t i = 0; i < data; ++i) b.push_back(uint8_t('a' + i));
  return b;
}

// Works on a copy, so the caller's request stays intact. Sequence and payload are carried over
// unchanged, because a reply is recognised by them.
Bytes reply(Bytes req, uint8_t type, uint16_t id) {
  req[0] = type;
  req[2] = 0x12;  // the kernel may rewrite the checksum
  req[4] = uint8_t(id >> 8);
  req[5] = uint8_t(id);
  return req;
}

TEST(EchoMatch, Rules) {
  auto dst = ip("203.0.113.9");
  auto req = request(8, 7, 42);
  auto rep = reply(req, 0, 7);
  EXPECT_TRUE(echoReplyMatches(dst, dst, rep, req));
  EXPECT_FALSE(echoReplyMatches(dst, ip("203.0.113.10"), rep, req)) << "another sender";
  EXPECT_TRUE(echoReplyMatches(dst, ip("::ffff:203.0.113.9"), rep, req)) << "mapped sender";
  EXPECT_TRUE(echoReplyMatches(dst, dst, reply(req, 0, 999), req)) << "identifier differs";
  auto seq = rep;
  // Byte 7 is the low byte of the sequence, so 42 becomes 43 and all else stays equal.
  seq[7] ^= 1;
  EXPECT_FALSE(echoReplyMatches(dst, dst, seq, req)) << "sequence differs";
  auto data = rep;
  data.back() ^= 1;
  EXPECT_FALSE(echoReplyMatches(dst, dst, data, req));
  EXPECT_FALSE(echoReplyMatches(dst, dst, reply(req, 8, 7), req)) << "a request is no reply";
  auto code = rep;
  code[1] = 1;
  EXPECT_FALSE(echoReplyMatches(dst, dst, code, req));
  auto longer = rep;
  // One extra trailing byte is enough to reject: the reply must be as long as the request.
  longer.push_back(0);
  EXPECT_FALSE(echoReplyMatches(dst, dst, longer, req));

  // With the IPv4 header left in place.
  Bytes withHeader(20, 0);
  // Version 4 and a header length of 5 words: 5 * 4 = 20 bytes, which is the offset expected
  // below.
  withHeader[0] = 0x45;
  withHeader.insert(withHeader.end(), rep.begin(), rep.end());
  size_t off = 0;
  EXPECT_TRUE(echoReplyMatches(dst, dst, withHeader, req, &off));
  EXPECT_EQ(off, 20u);
  // 4 words make 16 bytes, less than the smallest IPv4 header.
  withHeader[0] = 0x44;
  EXPECT_FALSE(echoReplyMatches(dst, dst, withHeader, req)) << "header length below 20";
  withHeader[0] = 0x4f;
  EXPECT_FALSE(echoReplyMatches(dst, dst, Bytes(withHeader.begin(), withHeader.begin() + 40), req))
      << "header longer than the datagram";

  auto dst6 = ip("2001:db8::9");
  auto req6 = request(128, 7, 42);
  EXPECT_TRUE(echoReplyMatches(dst6, dst6, reply(req6, 129, 3), req6));
  // Type 0 answers an IPv4 echo; an IPv6 destination takes 129 alone.
  EXPECT_FALSE(echoReplyMatches(dst6, dst6, reply(req6, 0, 3), req6));
  // Type and code would fit here, but four bytes are shorter than the eight-byte echo header.
  EXPECT_FALSE(echoReplyMatches(dst, dst, Bytes{0, 0, 0, 0}, Bytes{8, 0, 0, 0}));
}

TEST(Bind, IndexZeroIsNetworkDownWithoutTouchingTheSocket) {
  // With -1 any system call would fail with a bad descriptor, so getting the network-down error
  // shows that the index is checked first.
  EXPECT_EQ(bindToInterface(-1, 0), ErrNetworkDown) << "the descriptor is never used";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  Error err = bindToInterface(fd, 0);
  EXPECT_TRUE(is(err, ErrNetworkDown));
  EXPECT_EQ(err->code, std::errc::network_down);
  int bound = -1;
  socklen_t len = sizeof bound;
  // Reads the binding back from the kernel: 0 is an unbound socket.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
  EXPECT_EQ(bound, 0);

  // A dial with index 0 fails before any packet: a listener on loopback sees no connection.
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lst, 1), 0);
  EXPECT_EQ(::accept(lst, nullptr, nullptr), -1);
  ::close(lst);

  EXPECT_EQ(bindToInterface(fd, 1), nullptr) << "loopback's index binds";
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
  EXPECT_EQ(bound, 1);
  ::close(fd);

  int unix = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  // A Unix socket belongs to neither IP family, so a valid index does not help.
  EXPECT_EQ(bindToInterface(unix, 1), ErrFamily);
  ::close(unix);
  EXPECT_TRUE(bindToInterface(-1, 1)) << "getsockname's error";
}

// `io.run()` must come before `f.get()`: the coroutine runs on this thread, and waiting for the
// future first would block forever. Once run returns, the result is ready.
Result<Bytes> runEcho(IPAddr dst, Bytes req, SocketControl control, std::chrono::milliseconds timeout) {
  asio::io_context io;
  auto [ctx, cancel] = Context::withTimeout(nullptr, timeout);
  auto f = asio::co_spawn(io, echo(ctx, dst, std::move(req), std::move(control)), asio::use_future);
  io.run();
  cancel();
  return f.get();
}

using NetnsPair = nv::testing::NetnsPair;

TEST_F(NetnsPair, DirectEchoOverTheBoundInterface) {
  auto req = request(8, 0x1234, 7, 24);
  auto r = runEcho(ip("10.231.0.2"), req, bindTo(index_), 5s);
  ASSERT_TRUE(r) << errorText(r.err);
  ASSERT_EQ(r.value.size(), req.size());
  EXPECT_EQ(r.value[0], 0);
  // The comparison starts at byte 6, the sequence. The bytes before it hold type, code, checksum
  // and identifier, and the kernel puts its own identifier on a datagram ICMP socket.
  EXPECT_TRUE(std::equal(r.value.begin() + 6, r.value.end(), req.begin() + 6));

  auto req6 = request(128, 0x4321, 9, 16);
  auto r6 = runEcho(ip("fd31::2"), req6, bindTo(index_), 5s);
  ASSERT_TRUE(r6) << errorText(r6.err);
  EXPECT_EQ(r6.value[0], 129);
  EXPECT_TRUE(std::equal(r6.value.begin() + 6, r6.value.end(), req6.begin() + 6));
}

TEST_F(NetnsPair, WrongInterfaceOrNoAnswerFails) {
  uint32_t lo = if_nametoindex("lo");
  auto onLoopback = runEcho(ip("10.231.0.2"), request(8, 1, 1), bindTo(lo), 500ms);
  EXPECT_TRUE(onLoopback.err) << "bound to loopback, the peer is out of reach";
  auto nobody = runEcho(ip("10.231.0.77"), request(8, 1, 2), bindTo(index_), 300ms);
  EXPECT_TRUE(nobody.err);
  // The exact error tells a failed bind from a timeout, which would also set err.
  auto zero = runEcho(ip("10.231.0.2"), request(8, 1, 3), bindTo(0), 1s);
  EXPECT_EQ(zero.err, ErrNetworkDown);
}

}  // namespace
}  // namespace nv::netdev
