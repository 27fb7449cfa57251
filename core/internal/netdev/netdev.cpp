/*
 * Network work below the connection layer: binding a socket to an interface by index, one ICMP
 * echo exchange, and a TCP dial with a timeout. The echo opens a datagram ICMP socket, lets the
 * control prepare it, sends the request once and reads until a datagram matches or the context
 * ends. Matching is a separate function without input or output, so it depends only on its
 * arguments. Errors from system calls are carried as system error codes.
 */
#include "core/internal/netdev/netdev.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv::netdev {
namespace asio = boost::asio;
namespace {

Error sysError(int e, std::string_view what) { return makeError(std::error_code(e, std::system_category()), what); }

// Builds the address as raw bytes because the generic datagram endpoint takes any family. The port
// stays zero, since ICMP has none.
std::vector<uint8_t> sockaddrFor(const IPAddr& a) {
  std::vector<uint8_t> out;
  if (a.is4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto b = a.bytes4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    out.assign(reinterpret_cast<uint8_t*>(&sa), reinterpret_cast<uint8_t*>(&sa) + sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, a.bytes16().data(), 16);
    out.assign(reinterpret_cast<uint8_t*>(&sa), reinterpret_cast<uint8_t*>(&sa) + sizeof sa);
  }
  return out;
}

// The length is tested before the cast; a short or foreign address gives a default IPAddr.
IPAddr fromSockaddr(const sockaddr* sa, size_t len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IPAddr::v4(b);
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IPAddr::v6(b);
  }
  return {};
}

}  // namespace

Error bindToInterface(int fd, uint32_t index) {
  // Index 0 would remove a binding on Linux instead of making one, leaving the socket free to use
  // any interface.
  if (index == 0) return ErrNetworkDown;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket for its family, because the caller passes only the descriptor.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return sysError(errno, "getsockname");
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return ErrFamily;
  // One option serves both families on Linux.
  int value = int(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0)
    return sysError(errno, "setsockopt");
  return nullptr;
}

// Decides whether d is the answer to request and, on a match, reports where the ICMP message
// begins. offset may be null and is left untouched on a mismatch.
bool echoReplyMatches(const IPAddr& dst, const IPAddr& sender, std::span<const uint8_t> d,
                      std::span<const uint8_t> request, size_t* offset) {
  // Unmapped on both sides, so an IPv4 address and its IPv6-mapped form count as equal.
  if (sender.unmap() != dst.unmap()) return false;
  size_t off = 0;
  bool v4 = dst.unmap().is4();
  // The datagram may start with an IPv4 header. A first byte of 0x45 means version 4 and 5 words,
  // so the message begins at 20; a bare echo reply begins with 0 and is not mistaken for one.
  if (v4 && !d.empty() && d[0] >> 4 == 4) {
    size_t ihl = size_t(d[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > d.size()) return false;
    off = ihl;
  }
  auto msg = d.subspan(off);
  // Eight bytes are the fixed ICMP echo header; the reads and the comparison from byte 6 rely on
  // them.
  if (msg.size() < 8 || request.size() < 8) return false;
  // Echo reply is type 0 in ICMP and 129 in ICMPv6, each with code 0.
  if (msg[0] != (v4 ? 0 : 129) || msg[1] != 0) return false;
  // Needed before the comparison below, which walks request for as long as msg lasts. From byte 6
  // on, it covers the sequence number and the payload.
  if (msg.size() != request.size()) return false;
  // The identifier and checksum may be rewritten by the kernel on datagram ICMP sockets.
  if (!std::equal(msg.begin() + 6, msg.end(), request.begin() + 6)) return false;
  if (offset) *offset = off;
  return true;
}

asio::awaitable<Result<std::vector<uint8_t>>> echo(ContextPtr ctx, IPAddr dst, std::vector<uint8_t> request,
                                                    SocketControl control) {
  auto ex = co_await asio::this_coro::executor;
  const bool v4 = dst.is4();
  const int family = v4 ? AF_INET : AF_INET6;
  const int protocol = v4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    int e = errno;
    // A host without IPv6 is reported as a missing family, apart from other socket failures.
    if (!v4 && (e == EAFNOSUPPORT || e == EPROTONOSUPPORT)) co_return ErrFamily;
    co_return sysError(e, "socket");
  }
  if (control) {
    // Until sock takes fd over below, nothing else closes it, so this path has to.
    if (Error err = control("icmp", dst.str(), fd)) {
      ::close(fd);
      co_return err;
    }
  }
  asio::generic::datagram_protocol::socket sock(ex, asio::generic::datagram_protocol(family, protocol), fd);
  // The end of the context (cancellation or deadline) closes the socket, waking the read.
  DoneRegistration closer = ctx->onDone(ex, [&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  // Tested after registering, so an end of the context just before or during the registration is
  // not missed and nothing is sent.
  if (ctx->done()) co_return ctx->err();

  auto to = sockaddrFor(dst);
  asio::generic::datagram_protocol::endpoint target(reinterpret_cast<const sockaddr*>(to.data()), to.size(), protocol);
  auto [sendErr, sent] = co_await sock.async_send_to(asio::buffer(request), target, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  // When the context closed the socket, its own error is the cause and replaces the send error.
  if (sendErr) co_return ctx->done() ? ctx->err() : makeError(std::error_code(sendErr.value(), std::system_category()), "send");

  // The spare bytes hold an IPv4 header of up to 60 bytes and let a longer datagram show a
  // different length instead of being cut to a matching one.
  std::vector<uint8_t> buf(request.size() + 128);
  // Replies to other requests and other ICMP messages are passed over. There is no timeout here:
  // without an answer, only the context ends the wait.
  for (;;) {
    asio::generic::datagram_protocol::endpoint from;
    auto [readErr, n] =
        co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ctx->done()) co_return ctx->err();
    if (readErr) co_return makeError(std::error_code(readErr.value(), std::system_category()), "read");
    IPAddr sender = fromSockaddr(from.data(), from.size());
    size_t off = 0;
    // Only the first n bytes belong to this datagram, and off drops the IPv4 header, so the caller
    // gets the bare ICMP message.
    if (echoReplyMatches(dst, sender, std::span(buf.data(), n), request, &off))
      co_return std::vector<uint8_t>(buf.begin() + off, buf.begin() + n);
  }
}

// One address gives one attempt; the control goes to connectTCP, which owns the socket until it
// succeeds.
asio::awaitable<Result<std::shared_ptr<asio::ip::tcp::socket>>> dialTCP(ContextPtr parent, AddrPort address,
                                                                         SocketControl control,
                                                                         std::chrono::milliseconds timeout) {
  const IPAddr& a = address.addr();
  asio::ip::address ip = a.is4() ? asio::ip::address(asio::ip::address_v4(a.bytes4()))
                                 : asio::ip::address(asio::ip::address_v6(a.bytes16()));
  TCPDialOptions options{timeout, std::chrono::seconds(30), false, std::move(control)};
  std::vector<asio::ip::tcp::endpoint> remotes{asio::ip::tcp::endpoint(ip, address.port())};
  auto r = co_await connectTCP(parent, std::move(remotes), std::move(options));
  if (r.socket) co_return std::shared_ptr<asio::ip::tcp::socket>(std::move(r.socket));
  // A passed time-out reads as the end of a context with that deadline.
  if (r.failure.step == TCPDialFailure::Step::timeout) co_return ErrDeadlineExceeded;
  co_return r.failure.err;
}

}  // namespace nv::netdev
