/*
 * Checks the echo functions in both address families, first on packets built by hand and then
 * against the kernel. The helper request makes a message, encodeEcho serialises it and packet
 * wraps it in an IP header, which gives parseEchoRequest its input. The parsed request is then
 * what matchEchoReply and echoReplyPacket are tested with. The kernel test sends the same kind of
 * message over loopback and compares the resulting bytes.
 */
#include "core/internal/split/echo.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "core/base/checksum.hpp"

namespace nv::split {
namespace {

using Bytes = std::vector<uint8_t>;

// The literal must parse, since the result is dereferenced unchecked.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// The payload has nine bytes, one of them zero. The message is therefore 17 bytes long, so the
// checksum has to deal with an odd length.
EchoMessage request(bool v6, uint16_t id = 0x1234, uint16_t seq = 7) {
  return {uint8_t(v6 ? 128 : 8), 0, id, seq, {'p', 'i', 'n', 'g', 0, 1, 2, 3, 4}};
}

// An IP packet around an ICMP message, as the operating system would send it.
Bytes packet(const IPAddr& src, const IPAddr& dst, const Bytes& icmp, uint16_t frag = 0x4000) {
  Bytes p;
  if (src.is4()) {
    size_t total = 20 + icmp.size();
    // The value in frag fills bytes 6 and 7; its default 0x4000 is the don't-fragment bit alone,
    // which the parser accepts. The header checksum stays zero, as parseEchoRequest does not look
    // at it.
    p = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, uint8_t(frag >> 8), uint8_t(frag), 64, 1, 0, 0};
    auto s = src.bytes4(), d = dst.bytes4();
    p.insert(p.end(), s.begin(), s.end());
    p.insert(p.end(), d.begin(), d.end());
  } else {
    p = {0x60, 0, 0, 0, uint8_t(icmp.size() >> 8), uint8_t(icmp.size()), 58, 64};
    p.insert(p.end(), src.bytes16().begin(), src.bytes16().end());
    p.insert(p.end(), dst.bytes16().begin(), dst.bytes16().end());
  }
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

TEST(Echo, ParsesRequestsAndRefusesOtherForms) {
  IPAddr a4 = ip("10.0.0.2"), b4 = ip("95.0.0.1"), a6 = ip("fd00::2"), b6 = ip("2a02:6b8::1");
  Bytes icmp4 = encodeEcho(request(false), a4, b4);
  Bytes icmp6 = encodeEcho(request(true), a6, b6);

  auto r4 = parseEchoRequest(packet(a4, b4, icmp4));
  ASSERT_TRUE(r4);
  EXPECT_FALSE(r4->v6);
  EXPECT_EQ(r4->source, a4);
  EXPECT_EQ(r4->destination, b4);
  EXPECT_EQ(r4->echo.identifier, 0x1234);
  EXPECT_EQ(r4->echo.sequence, 7);
  EXPECT_EQ(r4->echo.data, request(false).data);
  // The raw message must survive unchanged, checksum included, because the relay sends these bytes
  // on.
  EXPECT_EQ(r4->message, icmp4);
  auto r6 = parseEchoRequest(packet(a6, b6, icmp6));
  ASSERT_TRUE(r6);
  EXPECT_TRUE(r6->v6);
  EXPECT_EQ(r6->destination, b6);

  // Takes the packet by value, so changing one byte for a case leaves the original intact for the
  // others.
  auto with = [](Bytes p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  Bytes code1 = icmp4;
  // The checksum is not renewed after this change. The parser does not verify it, so the refusal
  // comes from the code.
  code1[1] = 1;
  Bytes reply4 = encodeEcho({0, 0, 1, 2, {}}, a4, b4);
  Bytes v6as4 = encodeEcho(request(true), a4, b4);
  Bytes extHeader = with(packet(a6, b6, icmp6), 6, 0);  // hop-by-hop options in front
  Bytes short6 = packet(a6, b6, icmp6);
  short6.resize(39);
  // Each case breaks one condition. In the fragment field 0x2000 means more to come and 0x0010 is
  // a non-zero offset. A first byte of 0x44 claims a 16-byte header, below the minimum, and 0x4F
  // claims 60 bytes in a packet of 20.
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"more fragments", packet(a4, b4, icmp4, 0x2000)},
      {"later fragment", packet(a4, b4, icmp4, 0x0010)},
      {"code 1", packet(a4, b4, code1)},
      {"an echo reply", packet(a4, b4, reply4)},
      {"ICMPv6 type in IPv4", packet(a4, b4, v6as4)},
      {"UDP in IPv4", with(packet(a4, b4, icmp4), 9, 17)},
      {"IPv4 header length below 20", with(packet(a4, b4, icmp4), 0, 0x44)},
      {"IPv4 header longer than the packet", with(packet(a4, b4, {}), 0, 0x4F)},
      {"7 bytes of ICMP", packet(a4, b4, Bytes(icmp4.begin(), icmp4.begin() + 7))},
      {"extension header", extHeader},
      {"ICMPv4 type in IPv6", packet(a6, b6, encodeEcho(request(false), a6, b6))},
      {"short IPv6 header", short6},
      {"version 5", with(packet(a4, b4, icmp4), 0, 0x55)},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseEchoRequest(c.packet)) << c.what;
  // Exactly 8 bytes: an echo without data.
  EchoMessage empty = request(false);
  // This is the lower bound that pairs with the refused 7-byte case above.
  empty.data.clear();
  EXPECT_TRUE(parseEchoRequest(packet(a4, b4, encodeEcho(empty, a4, b4))));
}

TEST(Echo, RepliesMustMatchTheRequest) {
  auto req = parseEchoRequest(packet(ip("10.0.0.2"), ip("95.0.0.1"),
                                     encodeEcho(request(false), ip("10.0.0.2"), ip("95.0.0.1"))));
  ASSERT_TRUE(req);
  auto answer = [&](uint8_t type, uint8_t code, uint16_t id, uint16_t seq, Bytes data) {
    // The empty addresses can affect only the checksum, which matchEchoReply does not read.
    return matchEchoReply(encodeEcho({type, code, id, seq, std::move(data)}, {}, {}), *req);
  };
  const Bytes& d = req->echo.data;
  // A foreign identifier alone is no reason to refuse.
  auto other = answer(0, 0, 0x9999, 7, d);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->identifier, 0x1234);  // the relay's own identifier is undone
  // From here each answer differs from a valid one in a single respect: the sequence, the data
  // length, the type or the code. Type 129 is a reply too, but of the other family. The last input
  // is one byte short of an echo header.
  EXPECT_FALSE(answer(0, 0, 0x1234, 8, d));
  EXPECT_FALSE(answer(0, 0, 0x1234, 7, Bytes(d.begin(), d.end() - 1)));
  EXPECT_FALSE(answer(8, 0, 0x1234, 7, d));
  EXPECT_FALSE(answer(129, 0, 0x1234, 7, d));
  EXPECT_FALSE(answer(0, 1, 0x1234, 7, d));
  EXPECT_FALSE(matchEchoReply(Bytes{0, 0, 0, 0, 0x12, 0x34, 0}, *req));
}

TEST(Echo, ReplyPacketsComeFromThePingedAddress) {
  for (bool v6 : {false, true}) {
    IPAddr client = ip(v6 ? "fd4e:6572:6176::54" : "192.0.2.54");
    // These targets are alias addresses. The reply must carry the alias as its source, because
    // that is the address the client pinged.
    IPAddr target = ip(v6 ? "fd4e:6572:6176:1::501" : "198.18.5.0");
    auto req = parseEchoRequest(packet(client, target, encodeEcho(request(v6), client, target)));
    ASSERT_TRUE(req);
    EchoMessage reply = request(v6);
    reply.type = v6 ? 129 : 0;
    Bytes p = echoReplyPacket(*req, reply);
    if (!v6) {
      ASSERT_EQ(p.size(), 20 + 8 + reply.data.size());
      EXPECT_EQ(p[0], 0x45);
      EXPECT_EQ(p[8], 64);
      EXPECT_EQ(p[9], 1);
      EXPECT_EQ(IPAddr::v4(p[12], p[13], p[14], p[15]), target);
      EXPECT_EQ(IPAddr::v4(p[16], p[17], p[18], p[19]), client);
      // Summing a range that includes its own correct checksum gives 0. The IPv4 header and the
      // ICMP message have separate checksums, so each part is tested alone.
      EXPECT_EQ(internetChecksum(std::span(p).first(20)), 0);
      EXPECT_EQ(internetChecksum(std::span(p).subspan(20)), 0);
    } else {
      ASSERT_EQ(p.size(), 40 + 8 + reply.data.size());
      EXPECT_EQ(p[6], 58);
      EXPECT_EQ(p[7], 64);
      // The IPv6 length field leaves out the 40-byte header: here it is 17, while the packet has
      // 57 bytes.
      EXPECT_EQ(size_t(p[4] << 8 | p[5]), 8 + reply.data.size());
      // The checksum verifies over the pseudo-header: source, destination, length, 58.
      Bytes pseudo(p.begin() + 8, p.begin() + 40);
      uint32_t len = uint32_t(p.size() - 40);
      for (uint8_t b : {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len),
                        uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(58)})
        pseudo.push_back(b);
      // The message follows the pseudo-header with its checksum still in place, so the total must
      // come to 0.
      pseudo.insert(pseudo.end(), p.begin() + 40, p.end());
      EXPECT_EQ(internetChecksum(pseudo), 0);
      std::array<uint8_t, 16> s;
      std::copy_n(p.begin() + 8, 16, s.begin());
      EXPECT_EQ(IPAddr::v6(s), target);
    }
    EXPECT_EQ(p[v6 ? 40 : 20], v6 ? 129 : 0);
  }
}

// The kernel answers our request on loopback; our reply to the same request must be the very
// bytes it sent, checksum included. Needs raw sockets.
class KernelEcho : public ::testing::TestWithParam<bool> {};

// Sends a request to the loopback address, picks the kernel's reply out of what the raw socket
// receives, and passes it through matchEchoReply and echoReplyPacket. Comparing the ICMP part with
// the kernel's bytes checks the encoding against an independent implementation.
TEST_P(KernelEcho, OurReplyEqualsTheKernels) {
  bool v6 = GetParam();
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
  // Raw sockets usually need extra privileges, so a permission error skips the test; other errors
  // fail it.
  if (fd < 0 && (errno == EPERM || errno == EACCES)) GTEST_SKIP() << "no raw sockets here";
  ASSERT_GE(fd, 0) << std::strerror(errno);
  timeval tv{5, 0};
  // Without a receive timeout a missing reply would block recv for good. After five seconds it
  // returns an error and the assertion in the loop fails.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  IPAddr lo = ip(v6 ? "::1" : "127.0.0.1");
  // Derived from the process id to tell this run's replies from those of other pings on the
  // machine. The cast keeps the low 16 bits, the width of the identifier field.
  uint16_t id = uint16_t(getpid() * 31 + (v6 ? 1 : 0));
  EchoMessage m = request(v6, id, 4242);
  // Keeps the nine original bytes and adds 91 of 0xA5.
  m.data.resize(100, 0xA5);
  Bytes icmp = encodeEcho(m, lo, lo);
  auto req = parseEchoRequest(packet(lo, lo, icmp));
  ASSERT_TRUE(req);

  // This storage is large enough for either family; sl records the size of the address actually
  // filled in.
  sockaddr_storage ss{};
  socklen_t sl;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    sl = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sl = sizeof *sa;
  }
  ASSERT_EQ(sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl),
            ssize_t(icmp.size()));
  Bytes kernel;
  // The socket may also deliver our own request or unrelated ICMP traffic, so up to 20 messages
  // are read until one has the reply type, identifier and sequence number.
  for (int i = 0; i < 20 && kernel.empty(); ++i) {
    Bytes buf(2048);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "no echo reply from the kernel";
    buf.resize(size_t(n));
    size_t off = v6 ? 0 : size_t(buf[0] & 0x0F) * 4;  // IPv4 raw sockets see the IP header
    Bytes msg(buf.begin() + long(off), buf.end());
    auto e = decodeEcho(msg);
    if (e && e->type == (v6 ? 129 : 0) && e->identifier == id && e->sequence == 4242) kernel = msg;
  }
  close(fd);
  ASSERT_FALSE(kernel.empty());
  auto reply = matchEchoReply(kernel, *req);
  ASSERT_TRUE(reply);
  Bytes ours = echoReplyPacket(*req, *reply);
  // The IP header is cut from our packet, since the kernel's message was stored without one. What
  // remains must agree byte for byte.
  EXPECT_EQ(Bytes(ours.begin() + (v6 ? 40 : 20), ours.end()), kernel);
}

// Runs the test once per family; the suffix shows in the test name which one failed.
INSTANTIATE_TEST_SUITE_P(Families, KernelEcho, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ipv6" : "ipv4"; });

}  // namespace
}  // namespace nv::split
