// Test aids for the resolver: connections over real loopback sockets, a dial function that
// maps the addresses the resolver asks for to loopback servers, and an in-process resolver.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/internal/dns/message.hpp"
#include "core/internal/netconn/conn.hpp"

namespace nv::resolver::dnstest {

namespace asio = boost::asio;
// With this token a co_await returns the error code in a tuple instead of throwing, so the
// functions below can turn failures into Error values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A Conn over one asio socket (udp::socket, connected, or tcp::socket). A deadline cancels the
// socket's waiting operation; one read and one write may wait at a time.
template <class Socket>
class SocketConn final : public netconn::Conn, public std::enable_shared_from_this<SocketConn<Socket>> {
 public:
  // The object must be owned by a shared_ptr: arm() uses weak_from_this(), and without an owner
  // the timer handler finds nothing to lock and the deadline has no effect.
  explicit SocketConn(Socket s)
      : sock_(std::move(s)), readTimer_(sock_.get_executor()), writeTimer_(sock_.get_executor()) {}

  // A deadline already past fails without touching the socket; a later one is watched by a timer
  // during the wait. End of stream on TCP is returned as 0 without an error.
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    if (closed_) co_return ErrClosed;
    if (past(readAt_)) co_return ErrDeadlineExceeded;
    // reading_ tells setReadDeadline that a wait is under way and its timer must be moved. The
    // expired flag is cleared so that an earlier timeout does not fail this read.
    reading_ = true;
    readExpired_ = false;
    arm(readTimer_, readAt_, readExpired_);
    boost::system::error_code ec;
    size_t n = 0;
    if constexpr (std::is_same_v<Socket, asio::ip::udp::socket>) {
      std::tie(ec, n) = co_await sock_.async_receive(asio::buffer(buffer.data(), buffer.size()), kTuple);
    } else {
      std::tie(ec, n) = co_await sock_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    }
    reading_ = false;
    readTimer_.cancel();
    // A close and a deadline both end the wait with a socket error, so the flags are asked before
    // ec to tell them apart.
    if (closed_) co_return ErrClosed;
    if (readExpired_) co_return ErrDeadlineExceeded;
    if (ec == asio::error::eof) co_return size_t(0);
    if (ec) co_return makeError(ec.message());
    co_return n;
  }

  asio::awaitable<Error> write(std::span<const uint8_t> bytes) override {
    if (closed_) co_return ErrClosed;
    if (past(writeAt_)) co_return ErrDeadlineExceeded;
    writing_ = true;
    writeExpired_ = false;
    arm(writeTimer_, writeAt_, writeExpired_);
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Socket, asio::ip::udp::socket>) {
      std::tie(ec, std::ignore) = co_await sock_.async_send(asio::buffer(bytes.data(), bytes.size()), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    }
    writing_ = false;
    writeTimer_.cancel();
    if (closed_) co_return ErrClosed;
    if (writeExpired_) co_return ErrDeadlineExceeded;
    if (ec) co_return makeError(ec.message());
    co_return nullptr;
  }

  // A read already waiting gets its timer moved to the new time; otherwise the value is kept for
  // the next read. An empty deadline removes the limit. The write side works the same way.
  void setReadDeadline(netconn::Deadline at) override {
    readAt_ = at;
    if (reading_) arm(readTimer_, readAt_, readExpired_);
  }
  void setWriteDeadline(netconn::Deadline at) override {
    writeAt_ = at;
    if (writing_) arm(writeTimer_, writeAt_, writeExpired_);
  }
  bool closeWrite() override {
    if constexpr (std::is_same_v<Socket, asio::ip::udp::socket>) {
      return false;
    } else {
      boost::system::error_code ec;
      sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      return true;
    }
  }
  void close() override {
    // A waiting read or write resumes after the close and reports ErrClosed because of this flag.
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  static bool past(const netconn::Deadline& at) { return at && *at <= std::chrono::steady_clock::now(); }

  void arm(asio::steady_timer& timer, const netconn::Deadline& at, bool& expired) {
    timer.cancel();
    if (!at) return;
    timer.expires_at(*at);
    // A pending timer holds only a weak reference, so it does not keep a dropped connection alive.
    // The lock in the handler also guards `expired`, which refers to a member of this object.
    std::weak_ptr<SocketConn> self = this->weak_from_this();
    timer.async_wait([self, &expired](boost::system::error_code ec) {
      auto s = self.lock();
      if (ec || !s) return;
      expired = true;
      boost::system::error_code ignored;
      s->sock_.cancel(ignored);
    });
  }

  // Declared ahead of the timers because members are built in this order and the timers take their
  // executor from the socket.
  Socket sock_;
  asio::steady_timer readTimer_, writeTimer_;
  netconn::Deadline readAt_, writeAt_;
  bool reading_ = false, writing_ = false;
  bool readExpired_ = false, writeExpired_ = false;
  bool closed_ = false;
};

inline asio::ip::address loopbackAddress(const std::string& ip) { return asio::ip::make_address(ip); }

// Connects to a loopback "ip:port" over "udp" or "tcp".
inline asio::awaitable<Result<netconn::ConnPtr>> dialLoopback(std::string network, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  auto ap = AddrPort::parse(target);
  if (!ap) co_return makeError("bad test target " + target);
  auto addr = asio::ip::make_address(ap->addr().str());
  boost::system::error_code ec;
  // Any network other than "udp" is dialled as TCP. A UDP connect only fixes the peer and sends
  // nothing, so it succeeds even with no server on the port.
  if (network == "udp") {
    asio::ip::udp::socket s(ex);
    asio::ip::udp::endpoint ep(addr, ap->port());
    s.open(ep.protocol(), ec);
    if (!ec) s.connect(ep, ec);
    if (ec) co_return makeError(ec.message());
    co_return netconn::ConnPtr(std::make_shared<SocketConn<asio::ip::udp::socket>>(std::move(s)));
  }
  asio::ip::tcp::socket s(ex);
  asio::ip::tcp::endpoint ep(addr, ap->port());
  std::tie(ec) = co_await s.async_connect(ep, kTuple);
  if (ec) co_return makeError("dial " + target + ": " + ec.message());
  co_return netconn::ConnPtr(std::make_shared<SocketConn<asio::ip::tcp::socket>>(std::move(s)));
}

inline asio::awaitable<Result<netconn::ConnPtr>> dialMapped(std::map<std::string, std::string> routes,
                                                   std::shared_ptr<std::vector<std::string>> log, ContextPtr ctx,
                                                   std::string network, std::string address) {
  // Logged before the checks, so cancelled and refused dials appear too.
  log->push_back(network + " " + address);
  if (ctx->err()) co_return ctx->err();
  auto it = routes.find(address);
  if (it == routes.end()) co_return makeError("connection refused");
  auto dialing = dialLoopback(std::move(network), it->second);
  co_return co_await std::move(dialing);
}

// Dials the loopback server that stands for "host:port"; every dial is logged as
// "network address". Unknown addresses are refused.
struct MappedDial {
  std::map<std::string, std::string> routes;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  // The routes are copied when func() is called, so later changes do not reach that function,
  // while the log is shared and can be read after the dials.
  netconn::DialFunc func() const {
    // The coroutine gets copies, so it never refers to the function object.
    return [routes = routes, log = log](ContextPtr ctx, std::string network, std::string address) {
      return dialMapped(routes, log, std::move(ctx), std::move(network), std::move(address));
    };
  }
};

// An in-process resolver: each query written to it is answered by `answer` (empty: no reply,
// the read waits for its deadline or the close). Speaks both framings.
class FakeResolverConn final : public netconn::Conn {
 public:
  using Answer = std::function<std::vector<uint8_t>(std::span<const uint8_t> query)>;
  FakeResolverConn(std::string network, Answer answer) : tcp_(network == "tcp"), answer_(std::move(answer)) {}

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    if (closed_) co_return ErrClosed;
    if (pending_.empty()) co_return ErrDeadlineExceeded;  // nothing will ever come
    // A small buffer takes only part of what is queued and the rest stays for the next read, so a
    // TCP caller can read the two length bytes first.
    size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(n));
    co_return n;
  }
  asio::awaitable<Error> write(std::span<const uint8_t> bytes) override {
    if (closed_) co_return ErrClosed;
    std::span<const uint8_t> query = bytes;
    if (tcp_) {
      // Each TCP write must hold one whole frame: the first two bytes are dropped as the length,
      // and all the rest is passed on as the query.
      if (bytes.size() < 2) co_return makeError("short frame");
      query = bytes.subspan(2);
    }
    auto reply = answer_(query);
    // The length is queued high byte first: a reply of 300 bytes is preceded by 1 and 44. An empty
    // answer queues no length either, so the read still finds nothing.
    if (tcp_ && !reply.empty()) {
      pending_.push_back(uint8_t(reply.size() >> 8));
      pending_.push_back(uint8_t(reply.size()));
    }
    pending_.insert(pending_.end(), reply.begin(), reply.end());
    co_return nullptr;
  }
  void setReadDeadline(netconn::Deadline) override {}
  void setWriteDeadline(netconn::Deadline) override {}
  bool closeWrite() override { return false; }
  void close() override { closed_ = true; }

 private:
  bool tcp_;
  Answer answer_;
  std::vector<uint8_t> pending_;
  bool closed_ = false;
};

// A dial function whose every connection is a FakeResolverConn with the same answer.
inline asio::awaitable<Result<netconn::ConnPtr>> dialFake(FakeResolverConn::Answer answer, std::string network) {
  co_return netconn::ConnPtr(std::make_shared<FakeResolverConn>(network, std::move(answer)));
}
// Each connection gets its own copy of the callable, so state that several connections must share
// has to be held by reference or pointer.
inline netconn::DialFunc fakeDial(FakeResolverConn::Answer answer) {
  return [answer](ContextPtr, std::string network, std::string) { return dialFake(answer, std::move(network)); };
}

}  // namespace nv::resolver::dnstest
