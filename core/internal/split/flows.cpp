// The local stack's handlers and the direct TCP and UDP flows they start.
#include <array>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/internal/netstack/wire.hpp"
#include "core/internal/split/addresses/addresses.hpp"
#include "core/internal/split/router.hpp"

namespace nv::split {
namespace asio = boost::asio;

namespace {

constexpr size_t kStreamBuffer = 64 * 1024;  // a busy direction's copy buffer
constexpr size_t kQuietBuffer = 4 * 1024;    // what a quiet direction holds while it waits
constexpr size_t kPooledBuffers = 16;         // big buffers kept for the next busy relay
constexpr size_t kBusyBuffers = 32;           // big buffers out at once, per thread
constexpr size_t kDatagramBuffer = 65'535;
constexpr size_t kUnreachableQuote = 256;

// Big copy buffers shared by the relays of one thread: with hundreds of flows only the busy
// ones hold one, so memory follows the traffic rather than the flow count.
class BufferPool {
 public:
  ~BufferPool() { gone = true; }
  static inline thread_local bool gone = false;  // a frame destroyed after the pool frees its own
  // Null when kBusyBuffers are out: the relay then goes on with its small buffer.
  std::unique_ptr<uint8_t[]> take() {
    if (out_ >= kBusyBuffers) return nullptr;
    ++out_;
    if (free_.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[kStreamBuffer]);  // not zeroed
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<uint8_t[]> b) {
    if (!b) return;
    if (out_) --out_;
    if (free_.size() < kPooledBuffers) free_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  size_t out_ = 0;
};

BufferPool& pool() {
  thread_local BufferPool p;
  return p;
}

// Copies one direction of a relay; see relayTCP. It reads into a small buffer while the
// direction is quiet and borrows a big one (when the pool has one to give) for a backlog.
asio::awaitable<void> copyStream(netconn::ConnPtr from, netconn::ConnPtr to) {
  std::array<uint8_t, kQuietBuffer> quiet;
  std::unique_ptr<uint8_t[]> big;
  struct Return {
    std::unique_ptr<uint8_t[]>& b;
    ~Return() {
      if (!BufferPool::gone) pool().give(std::move(b));
    }
  } giveBack{big};
  for (;;) {
    // A stream of the stack tells what it holds: the big buffer is taken only for a backlog
    // and never held through a wait.
    if (auto n = netstack::Driver::buffered(*from)) {
      if (!big && *n > quiet.size()) {
        big = pool().take();
      } else if (big && *n == 0) {
        pool().give(std::move(big));
        big.reset();
      }
    }
    std::span<uint8_t> buf = big ? std::span<uint8_t>(big.get(), kStreamBuffer) : std::span<uint8_t>(quiet);
    auto r = co_await from->read(buf);
    if (!r) {
      to->close();
      co_return;
    }
    if (r.value == 0) {
      if (!to->closeWrite()) to->close();
      co_return;
    }
    Error err = co_await to->write(buf.first(r.value));
    if (err) {
      to->close();
      from->close();
      co_return;
    }
    // Other connections: a read that filled its buffer leaves more behind; one that did not
    // drained the source, and the next read may wait: it waits with the small buffer.
    if (!big && r.value == quiet.size()) {
      big = pool().take();
    } else if (big && r.value < kStreamBuffer) {
      pool().give(std::move(big));
      big.reset();
    }
  }
}

// One finished flag and its waker, shared with a task started beside the caller.
struct Join {
  bool finished = false;
  Waker waker;
};

}  // namespace

PathCloser::PathCloser(Executor ex, const ContextPtr& ctx, netconn::ConnPtr conn) : conn_(std::move(conn)) {
  std::weak_ptr<netconn::Conn> weak = conn_;
  reg_ = ctx->onDone(ex, [weak] {
    if (auto c = weak.lock()) c->close();
  });
}

void PathCloser::close() {
  reg_.reset();
  if (conn_) conn_->close();
  conn_.reset();
}

PathCloser closeWithPath(Executor ex, const ContextPtr& ctx, netconn::ConnPtr conn) {
  return PathCloser(ex, ctx, std::move(conn));
}

asio::awaitable<void> relayTCP(netconn::ConnPtr local, netconn::ConnPtr direct) {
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
  local_->setTcpHandler([weak](std::shared_ptr<netstack::TcpRequest> req) {
    auto self = weak.lock();
    if (!self || !self->acquire()) {
      req->refuse();
      return;
    }
    asio::co_spawn(self->ex_, self->serveTCP(std::move(req)), [self](std::exception_ptr) { self->release(); });
  });
  local_->setUdpHandler([weak](const netstack::FlowId& flow, netconn::ConnPtr conn) {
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

asio::awaitable<void> Router::serveTCP(std::shared_ptr<netstack::TcpRequest> req) {
  auto self = shared_from_this();
  auto ctx = pathContext();
  auto [address, port] = destination(req->flow().localBytes(), req->flow().localPort);
  netconn::ConnPtr direct;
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
  netconn::ConnPtr stream = s.value;
  PathCloser streamCloser = closeWithPath(ex_, ctx, stream);
  if (port == 53) {
    ContextPtr dnsCtx = ctx;
    netconn::ConnPtr dnsConn = stream;
    std::string network = "tcp";
    co_await resolver_->serveDNS(std::move(dnsCtx), std::move(dnsConn), std::move(network));
    co_return;
  }
  counters_[kDirectTCPIndex].fetch_add(1, std::memory_order_relaxed);
  netconn::ConnPtr a = stream, b = direct;
  co_await relayTCP(std::move(a), std::move(b));
}

asio::awaitable<void> Router::serveUDP(ContextPtr ctx, netconn::ConnPtr conn, IPAddr address, uint16_t port) {
  auto self = shared_from_this();
  PathCloser localCloser = closeWithPath(ex_, ctx, conn);
  if (port == 53) {
    ContextPtr dnsCtx = ctx;
    netconn::ConnPtr dnsConn = conn;
    std::string network = "udp";
    co_await resolver_->serveDNS(std::move(dnsCtx), std::move(dnsConn), std::move(network));
    co_return;
  }
  ContextPtr dialCtx = ctx;
  std::string network = "udp";
  auto d = co_await dialDirect(std::move(dialCtx), std::move(network), address, port);
  if (!d) co_return;
  netconn::ConnPtr direct = d.value;
  PathCloser directCloser = closeWithPath(ex_, ctx, direct);
  counters_[kDirectUDPIndex].fetch_add(1, std::memory_order_relaxed);
  netconn::ConnPtr a = conn, b = direct;
  co_await relayDatagrams(std::move(a), std::move(b));
}

asio::awaitable<Result<netconn::ConnPtr>> Router::dialDirect(ContextPtr ctx, std::string network, IPAddr address,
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

asio::awaitable<void> copyDatagrams(netconn::ConnPtr from, netconn::ConnPtr to, std::shared_ptr<std::function<void()>> touch) {
  std::unique_ptr<uint8_t[]> storage(new uint8_t[kDatagramBuffer]);
  std::span<uint8_t> buf(storage.get(), kDatagramBuffer);
  for (;;) {
    auto r = co_await from->read(buf);
    if (!r) break;
    (*touch)();
    Error err = co_await to->write(buf.first(r.value));
    if (err) break;
  }
  from->close();
  to->close();
}

}  // namespace

asio::awaitable<void> Router::relayDatagrams(netconn::ConnPtr local, netconn::ConnPtr direct) {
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
  reply(std::move(msg));
}

}  // namespace nv::split
