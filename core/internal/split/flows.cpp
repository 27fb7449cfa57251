// The local stack's handlers and the direct TCP and UDP flows they start.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/internal/netstack/wire.hpp"
#include "core/internal/split/addresses.hpp"
#include "core/internal/split/router.hpp"

namespace nv::split {
namespace asio = boost::asio;

namespace {

constexpr size_t kStreamBuffer = 32 * 1024;
constexpr size_t kDatagramBuffer = 65'535;
constexpr size_t kUnreachableQuote = 256;

// Copies one direction of a relay; see relayTCP.
asio::awaitable<void> copyStream(ConnPtr from, ConnPtr to) {
  std::vector<uint8_t> buf(kStreamBuffer);
  for (;;) {
    auto r = co_await from->read(buf);
    if (!r) {
      to->close();
      co_return;
    }
    if (r.value == 0) {
      if (!to->closeWrite()) to->close();
      co_return;
    }
    Error err = co_await to->write(std::span<const uint8_t>(buf.data(), r.value));
    if (err) {
      to->close();
      from->close();
      co_return;
    }
  }
}

// One finished flag and its waker, shared with a task started beside the caller.
struct Join {
  bool finished = false;
  Waker waker;
};

}  // namespace

PathCloser::PathCloser(Executor ex, const ContextPtr& ctx, ConnPtr conn) : conn_(std::move(conn)) {
  std::weak_ptr<Conn> weak = conn_;
  reg_ = ctx->onDone(ex, [weak] {
    if (auto c = weak.lock()) c->close();
  });
}

void PathCloser::close() {
  reg_.reset();
  if (conn_) conn_->close();
  conn_.reset();
}

PathCloser closeWithPath(Executor ex, const ContextPtr& ctx, ConnPtr conn) {
  return PathCloser(ex, ctx, std::move(conn));
}

asio::awaitable<void> relayTCP(ConnPtr local, ConnPtr direct) {
  auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>();
  asio::co_spawn(ex, copyStream(local, direct), [join](std::exception_ptr) {
    join->finished = true;
    join->waker.wake();
  });
  co_await copyStream(std::move(direct), std::move(local));
  while (!join->finished) co_await join->waker.wait(std::nullopt);
}

void Router::handlers() {
  std::weak_ptr<Router> weak = shared_from_this();
  local_->setTcpHandler([weak](std::shared_ptr<TcpRequest> req) {
    auto self = weak.lock();
    if (!self || !self->acquire()) {
      req->refuse();
      return;
    }
    asio::co_spawn(self->ex_, self->serveTCP(std::move(req)), [self](std::exception_ptr) { self->release(); });
  });
  local_->setUdpHandler([weak](const netstack::FlowId& flow, ConnPtr conn) {
    auto self = weak.lock();
    if (!self || !self->acquire()) {
      conn->close();
      return;
    }
    auto ctx = self->pathContext();
    auto [address, port] = destination(flow.localBytes(), flow.localPort);
    asio::co_spawn(self->ex_, self->serveUDP(std::move(ctx), std::move(conn), address, port),
                   [self](std::exception_ptr) { self->release(); });
  });
}

asio::awaitable<void> Router::serveTCP(std::shared_ptr<TcpRequest> req) {
  auto self = shared_from_this();
  auto ctx = pathContext();
  auto [address, port] = destination(req->flow().localBytes(), req->flow().localPort);
  ConnPtr direct;
  PathCloser directCloser;
  if (port != 53) {
    // Dialed before the handshake completes, so a refused destination is refused to the client.
    ContextPtr dialCtx = ctx;
    std::string network = "tcp";
    auto d = co_await dialDirect(std::move(dialCtx), std::move(network), address, port);
    if (!d) {
      req->refuse();
      co_return;
    }
    direct = d.value;
    directCloser = closeWithPath(ex_, ctx, direct);
  }
  if (ctx->done()) {
    req->refuse();
    co_return;
  }
  auto s = req->accept();
  if (!s) co_return;  // the request was reset meanwhile; the closer ends the direct side
  ConnPtr stream = s.value;
  PathCloser streamCloser = closeWithPath(ex_, ctx, stream);
  if (port == 53) {
    ContextPtr dnsCtx = ctx;
    ConnPtr dnsConn = stream;
    std::string network = "tcp";
    co_await resolver_->serveDNS(std::move(dnsCtx), std::move(dnsConn), std::move(network));
    co_return;
  }
  counters_[kDirectTCPIndex].fetch_add(1, std::memory_order_relaxed);
  ConnPtr a = stream, b = direct;
  co_await relayTCP(std::move(a), std::move(b));
}

asio::awaitable<void> Router::serveUDP(ContextPtr ctx, ConnPtr conn, IPAddr address, uint16_t port) {
  auto self = shared_from_this();
  PathCloser localCloser = closeWithPath(ex_, ctx, conn);
  if (port == 53) {
    ContextPtr dnsCtx = ctx;
    ConnPtr dnsConn = conn;
    std::string network = "udp";
    co_await resolver_->serveDNS(std::move(dnsCtx), std::move(dnsConn), std::move(network));
    co_return;
  }
  ContextPtr dialCtx = ctx;
  std::string network = "udp";
  auto d = co_await dialDirect(std::move(dialCtx), std::move(network), address, port);
  if (!d) co_return;
  ConnPtr direct = d.value;
  PathCloser directCloser = closeWithPath(ex_, ctx, direct);
  counters_[kDirectUDPIndex].fetch_add(1, std::memory_order_relaxed);
  ConnPtr a = conn, b = direct;
  co_await relayDatagrams(std::move(a), std::move(b));
}

asio::awaitable<Result<ConnPtr>> Router::dialDirect(ContextPtr ctx, std::string network, IPAddr address,
                                                    uint16_t port) {
  IPAddr target = address;
  if (isAlias(address)) {
    auto real = aliases_.real(address);
    if (!real) co_return ErrExpiredAlias;
    target = *real;
  } else if (!policy_->IP(address)) {
    co_return ErrOutsidePolicy;
  }
  if (!publicTarget(target)) co_return ErrNonpublicTarget;
  std::string to = AddrPort(target, port).str();
  co_return co_await path_.Dial(std::move(ctx), std::move(network), std::move(to));
}

namespace {

asio::awaitable<void> copyDatagrams(ConnPtr from, ConnPtr to, std::shared_ptr<std::function<void()>> touch) {
  std::vector<uint8_t> buf(kDatagramBuffer);
  for (;;) {
    auto r = co_await from->read(buf);
    if (!r) break;
    (*touch)();
    Error err = co_await to->write(std::span<const uint8_t>(buf.data(), r.value));
    if (err) break;
  }
  from->close();
  to->close();
}

}  // namespace

asio::awaitable<void> Router::relayDatagrams(ConnPtr local, ConnPtr direct) {
  auto idle = tuning_.udpIdle;
  auto touch = std::make_shared<std::function<void()>>([local, direct, idle] {
    auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle);
    local->setReadDeadline(at);
    direct->setReadDeadline(at);
  });
  (*touch)();
  auto join = std::make_shared<Join>();
  asio::co_spawn(ex_, copyDatagrams(local, direct, touch), [join](std::exception_ptr) {
    join->finished = true;
    join->waker.wake();
  });
  co_await copyDatagrams(std::move(direct), std::move(local), std::move(touch));
  while (!join->finished) co_await join->waker.wait(std::nullopt);
}

void Router::unreachable(std::span<const uint8_t> p, const IPAddr& sender, uint8_t protocol) {
  if (protocol != 6 && protocol != 17) return;
  bool v4 = sender.is4();
  auto msg = netstack::wire::buildIcmpError(v4 ? dns4 : dns6, sender, v4 ? 3 : 1, 0, p, kUnreachableQuote);
  if (msg.empty()) return;
  spawnWrite(std::move(msg));
}

}  // namespace nv::split
