/*
 * Opens TCP and connected UDP sockets and wraps both in one connection type whose reads and writes
 * obey deadlines. An operation arms a timer, waits on the socket and, when woken by a cancel, goes
 * back to the top of its loop to find out whether its own deadline has passed. The flags and
 * deadlines have no lock and rely on everything running on one thread. A dial applies the socket
 * control before connecting and hands the connected socket to the wrapper.
 */
#include "core/internal/netconn/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv::netconn {
namespace asio = boost::asio;
namespace {

Error sysError(const boost::system::error_code& ec, std::string_view what) {
  return makeError(std::error_code(ec.value(), std::system_category()), what);
}

// An absent deadline never passes.
bool passed(const Deadline& d) { return d && std::chrono::steady_clock::now() >= *d; }

// One socket with deadlines: a passed deadline cancels the socket's waiting operations, and
// the operation that owns the deadline reports it; the other one simply goes on waiting.
template <class Socket>
class SocketConn final : public Conn, public std::enable_shared_from_this<SocketConn<Socket>> {
 public:
  // Picks the asio call at compile time, as the two socket types have different ones; stream_
  // steers the rest at run time and must agree with it.
  static constexpr bool kStream = std::is_same_v<Socket, asio::ip::tcp::socket>;
  SocketConn(Socket s, bool stream)
      : sock_(std::move(s)), stream_(stream), rt_(sock_.get_executor()), wt_(sock_.get_executor()) {}
  // A waiting read or write holds a reference to the object, so none can be pending when this
  // runs.
  ~SocketConn() override { close(); }

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
    // Keeps the object alive across the wait, even if the caller drops its last pointer meanwhile.
    auto self = this->shared_from_this();
    for (;;) {
      if (closed_) co_return ErrClosed;
      if (passed(rd_)) co_return ErrDeadlineExceeded;
      // Tells setReadDeadline that a read is waiting and the timer must be moved at once.
      reading_ = true;
      arm(rt_, rd_);
      boost::system::error_code ec;
      size_t n = 0;
      if constexpr (kStream) {
        std::tie(ec, n) = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                         asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, n) = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                       asio::as_tuple(asio::use_awaitable));
      }
      reading_ = false;
      rt_.cancel();
      // Judged before ec, so a close during the wait gives ErrClosed whatever the socket reported.
      if (closed_) co_return ErrClosed;
      // Cancelling the socket wakes the read and the write alike. If the write deadline fired, rd_
      // has not passed and the read waits again.
      if (ec == asio::error::operation_aborted) continue;  // a deadline: judged at the top
      if (ec == asio::error::eof) co_return size_t(0);
      if (ec) co_return sysError(ec, "read");
      co_return n;
    }
  }

  asio::awaitable<Error> write(std::span<const uint8_t> bytes) override {
    auto self = this->shared_from_this();
    size_t off = 0;
    // The body runs at least once, so an empty datagram is still sent. On a stream, 10 bytes of
    // which 4 are taken leave off at 4, and the next round offers the other 6.
    do {
      if (closed_) co_return ErrClosed;
      if (passed(wd_)) co_return ErrDeadlineExceeded;
      writing_ = true;
      arm(wt_, wd_);
      boost::system::error_code ec;
      size_t n = 0;
      auto rest = asio::buffer(bytes.data() + off, bytes.size() - off);
      if constexpr (kStream) {
        std::tie(ec, n) = co_await sock_.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, n) = co_await sock_.async_send(rest, asio::as_tuple(asio::use_awaitable));
      }
      writing_ = false;
      wt_.cancel();
      if (closed_) co_return ErrClosed;
      // Added before ec is looked at, so bytes already taken are not sent twice after a cancel.
      off += n;
      if (ec == asio::error::operation_aborted) continue;
      if (ec) co_return sysError(ec, "write");
      // A datagram goes out whole in one send; a second round would make another datagram of the
      // rest.
      if (!stream_) break;
    } while (off < bytes.size());
    co_return nullptr;
  }

  void setReadDeadline(Deadline at) override {
    // With no read waiting it is enough to store the value, as the next read arms the timer
    // itself.
    rd_ = at;
    if (reading_) arm(rt_, rd_);
  }
  void setWriteDeadline(Deadline at) override {
    wd_ = at;
    if (writing_) arm(wt_, wd_);
  }

  bool closeWrite() override {
    if (!stream_) return false;
    boost::system::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_send, ignored);
    return true;
  }

  void close() override {
    if (closed_) return;
    // Set before the socket is closed, so woken operations and a late timer callback find it and
    // stop.
    closed_ = true;
    boost::system::error_code ignored;
    sock_.close(ignored);
    rt_.cancel();
    wt_.cancel();
  }

 private:
  void arm(asio::steady_timer& t, const Deadline& d) {
    if (!d) {
      t.cancel();
      return;
    }
    // Setting a new expiry cancels the wait before it, whose callback then returns on its error
    // code; one live wait per timer remains.
    t.expires_at(*d);
    // The weak pointer keeps a far deadline from holding a dropped connection open.
    t.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->closed_) return;
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);
    });
  }

  // Declared before the timers because the constructor takes their executor from sock_ after
  // moving the socket in.
  Socket sock_;
  bool stream_;
  bool closed_ = false, reading_ = false, writing_ = false;
  Deadline rd_, wd_;
  asio::steady_timer rt_, wt_;
};

asio::ip::address toAsio(const IPAddr& a) {
  if (a.is4()) return asio::ip::address_v4(a.bytes4());
  return asio::ip::address_v6(a.bytes16());
}

}  // namespace

// The address must be a literal: a host name fails the parse, as nothing is resolved here.
asio::awaitable<Result<ConnPtr>> dialSocket(ContextPtr parent, std::string network, std::string address,
                                            SocketControl control, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto to = AddrPort::parse(address);
  if (!to || !to->addr().valid()) co_return makeError("dial " + network + " " + address + ": invalid address");
  const bool v4 = to->addr().is4();
  asio::ip::tcp::endpoint remote(toAsio(to->addr()), to->port());
  boost::system::error_code ec;

  if (network == "udp") {
    asio::ip::udp::socket s(ex);
    s.open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec) co_return sysError(ec, "socket");
    // Runs between open and connect, since the connect already picks the route and source address.
    // On an error the local socket closes itself.
    if (control) {
      if (Error err = control("udp", to->str(), s.native_handle())) co_return err;
    }
    // Connecting a UDP socket only sets its peer and sends nothing, so no timeout or context is
    // needed.
    s.connect(asio::ip::udp::endpoint(remote.address(), remote.port()), ec);
    if (ec) co_return sysError(ec, "dial udp " + address);
    co_return ConnPtr(std::make_shared<SocketConn<asio::ip::udp::socket>>(std::move(s), false));
  }
  if (network != "tcp") co_return makeError("dial " + network + ": unknown network");

  // The control is handed on because connectTCP opens the socket itself.
  TCPDialOptions options{timeout, std::chrono::seconds(30), false, std::move(control)};
  std::vector<asio::ip::tcp::endpoint> remotes{remote};
  auto r = co_await connectTCP(parent, std::move(remotes), std::move(options));
  if (r.socket) co_return ConnPtr(std::make_shared<SocketConn<asio::ip::tcp::socket>>(std::move(*r.socket), true));
  switch (r.failure.step) {
    case TCPDialFailure::Step::timeout:  // reads as the end of a context with that deadline
      co_return ErrDeadlineExceeded;
    case TCPDialFailure::Step::connect:
      co_return makeError(r.failure.code, "dial tcp " + address);
    default:
      co_return r.failure.err;
  }
}

DialFunc socketDialer(SocketControl control, std::chrono::milliseconds timeout) {
  // Each call passes its own copy of the control, so the dialer can be called many times and need
  // not outlive the dials it started.
  return [control = std::move(control), timeout](ContextPtr ctx, std::string network, std::string address) {
    return dialSocket(std::move(ctx), std::move(network), std::move(address), control, timeout);
  };
}

}  // namespace nv::netconn
