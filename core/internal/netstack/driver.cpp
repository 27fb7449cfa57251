/*
 * Runs a user-space TCP/IP stack on an executor and offers its flows as connections. Work that
 * gives the stack something to do calls `kick`, which posts one `service` run: that moves output
 * to the link queue for `pump`, passes events to `dispatch` and arms a timer for the stack's next
 * deadline. Events wake connections through raw pointers kept by handle, and the woken coroutines
 * check the state again themselves. Nothing is locked, so all calls belong on the executor's
 * thread. Once `closed_` is set, connections and requests leave the stack alone.
 */
#include "core/internal/netstack/driver.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/tls.hpp"

namespace nv::netstack {
namespace asio = boost::asio;

namespace {

// An unset deadline does not pass. One equal to the current time has passed, so a wait that ends
// exactly on it is not started again.
bool passed(const netconn::Deadline& d) { return d && std::chrono::steady_clock::now() >= *d; }

}  // namespace

// --- connections over the stack ---

struct Driver::StreamConn final : netconn::Conn {
  // The connection shares ownership of the driver, while the driver keeps a raw pointer back. The
  // destructor's `close` removes that pointer before it can dangle.
  StreamConn(std::shared_ptr<Driver> w, Handle h) : w(std::move(w)), h(h) {}
  ~StreamConn() override { close(); }

  // Buffered bytes are tried before reset, end of stream and deadline, so data that already
  // arrived is still delivered after any of these. A result of 0 is the end of the stream, or the
  // answer to an empty buffer.
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed || w->closed_) co_return ErrClosed;
      if (buf.empty()) co_return size_t(0);
      size_t n = w->stack_.read(h, buf);
      if (n) {
        w->kick();  // the reopened window
        co_return n;
      }
      if (reset) co_return ErrConnectionReset;
      if (w->stack_.readClosed(h)) co_return size_t(0);
      if (passed(rd)) co_return ErrDeadlineExceeded;
      // A wake gives no reason: it may mean data, a reset, a new deadline or a close. The loop
      // therefore runs all checks again.
      co_await rw.wait(rd);
    }
  }

  // Returns once the stack has taken all bytes, not when the peer has acknowledged them. If it
  // takes 60 of 100 bytes, the other 40 wait for the next wake. An error can thus follow a partly
  // accepted write, and the count is not reported. An empty write succeeds even on a closed
  // connection.
  asio::awaitable<Error> write(std::span<const uint8_t> bytes) override {
    size_t off = 0;
    while (off < bytes.size()) {
      if (closed || w->closed_) co_return ErrClosed;
      if (reset) co_return ErrConnectionReset;
      auto st = w->stack_.state(h);
      // The two handshake states count as open, so an accepted connection can be written to before
      // its handshake ends. In closeWait just the peer has finished sending, and this side still
      // may.
      bool open = st && (*st == TcpState::synSent || *st == TcpState::synReceived ||
                         *st == TcpState::established || *st == TcpState::closeWait);
      if (!open || shut) co_return ErrClosed;
      size_t n = w->stack_.write(h, bytes.subspan(off));
      if (n) {
        off += n;
        w->kick();
        continue;
      }
      if (passed(wd)) co_return ErrDeadlineExceeded;
      co_await ww.wait(wd);
    }
    co_return nullptr;
  }

  void setReadDeadline(netconn::Deadline at) override {
    rd = at;
    // Wakes a read that sleeps on the old deadline, so that it waits again with the new one.
    rw.wake();
  }
  void setWriteDeadline(netconn::Deadline at) override {
    wd = at;
    ww.wake();
  }

  bool closeWrite() override {
    if (closed || w->closed_) return true;
    // Makes later writes fail at once, whatever state the stack reports while queued data is still
    // going out.
    shut = true;
    w->stack_.shutdownWrite(h);
    w->kick();
    return true;
  }

  // The flag comes first: it makes a second call harmless and is what the woken reader and writer
  // find. The maps and the stack are left alone when the driver has closed, since it has emptied
  // the maps by then.
  void close() override {
    if (closed) return;
    closed = true;
    if (!w->closed_) {
      w->streams_.erase(h);
      w->stack_.release(h);
      w->kick();
    }
    rw.wake();
    ww.wake();
  }

  // The flags stay set once an event was seen: `connected` is what `dialTCP` waits for, `reset`
  // ends reads and writes. Both sides are woken for every event, as each loop decides for itself.
  void onEvents(uint32_t ev) {
    if (ev & kConnected) connected = true;
    if (ev & kReset) reset = true;
    rw.wake();
    ww.wake();
  }

  // The driver's own close calls this after it has taken the maps apart, so there is nothing to
  // erase or release. The later `close` from the destructor then returns at once.
  void wireClosed() {
    closed = true;
    rw.wake();
    ww.wake();
  }

  std::shared_ptr<Driver> w;
  Handle h;
  bool closed = false, reset = false, connected = false, shut = false;
  netconn::Deadline rd, wd;
  Waker rw, ww;
};

struct Driver::DatagramConn final : netconn::Conn {
  DatagramConn(std::shared_ptr<Driver> w, Handle h) : w(std::move(w)), h(h) {}
  ~DatagramConn() override { close(); }

  // Each read takes one datagram. What exceeds the buffer is dropped: 6000 bytes read into 100
  // give 100, and the other 5900 are not kept. An empty datagram gives 0, so here 0 does not mean
  // the end.
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed || w->closed_) co_return ErrClosed;
      if (auto d = w->stack_.udpRecv(h)) {
        size_t n = std::min(buf.size(), d->size());
        if (n) std::memcpy(buf.data(), d->data(), n);
        co_return n;
      }
      if (passed(rd)) co_return ErrDeadlineExceeded;
      co_await rw.wait(rd);
    }
  }

  asio::awaitable<Error> write(std::span<const uint8_t> bytes) override {
    if (closed || w->closed_) co_return ErrClosed;
    // 65535 minus 20 bytes of IPv4 header and 8 of UDP header.
    if (bytes.size() > 65507) co_return ErrDatagramTooLarge;
    if (!w->stack_.udpSend(h, bytes)) {
      // The stack's output queue is full: move what the link takes, then try once more. A
      // datagram that still does not fit is lost, as on any congested link.
      w->flushOut();
      if (!w->stack_.udpSend(h, bytes)) co_return nullptr;
    }
    w->kick();
    co_return nullptr;
  }

  void setReadDeadline(netconn::Deadline at) override {
    rd = at;
    rw.wake();
  }
  // A datagram write does not wait, so a deadline has nothing to end.
  void setWriteDeadline(netconn::Deadline) override {}
  bool closeWrite() override { return false; }

  void close() override {
    if (closed) return;
    closed = true;
    if (!w->closed_) {
      w->datagrams_.erase(h);
      w->stack_.udpRelease(h);
    }
    rw.wake();
  }

  void wireClosed() {
    closed = true;
    rw.wake();
  }

  std::shared_ptr<Driver> w;
  Handle h;
  bool closed = false;
  netconn::Deadline rd;
  Waker rw;
};

std::optional<size_t> Driver::buffered(const netconn::Conn& c) {
  auto* s = dynamic_cast<const StreamConn*>(&c);
  if (!s) return std::nullopt;
  // A closed stream gives 0 rather than nullopt, and its released handle is not looked up in the
  // stack.
  if (s->closed || s->w->closed_) return size_t(0);
  return s->w->stack_.readable(s->h);
}

// --- requests ---

TcpRequest::~TcpRequest() { refuse(); }

// Also run by the destructor, so a request that the handler just drops is refused. After `accept`,
// `done_` turns it into a no-op.
void TcpRequest::refuse() {
  if (done_) return;
  done_ = true;
  if (driver_->closed_) return;
  driver_->requests_.erase(h_);
  auto st = driver_->stack_.state(h_);
  // The client may have reset while the request was held. Then there is no one left to refuse, and
  // just the handle is given back.
  if (st == TcpState::pending)
    driver_->stack_.refuse(h_);
  else
    driver_->stack_.release(h_);
  driver_->kick();
}

Result<netconn::ConnPtr> TcpRequest::accept() {
  if (done_) return ErrClosed;
  // Set before the outcome is known: a failed accept is final too, and the destructor must not
  // release the handle twice.
  done_ = true;
  if (driver_->closed_) return ErrClosed;
  driver_->requests_.erase(h_);
  if (!driver_->stack_.accept(h_, driver_->now())) {
    // The client gave up or reset meanwhile.
    driver_->stack_.release(h_);
    driver_->kick();
    return ErrConnectionReset;
  }
  // The handle has left `requests_`, so it must be in `streams_` before the next service run.
  // Otherwise `dispatch` would find no owner and could release it on a reset.
  auto c = driver_->attachStream(h_);
  driver_->kick();
  return netconn::ConnPtr(c);
}

// --- the driver ---

Driver::Driver(Executor ex, Config c)
    : ex_(ex), stack_(c), addresses_(c.addresses), timer_(ex) {
  nextPort_ = uint16_t(std::random_device{}());
}

Driver::~Driver() { close(); }

Result<std::shared_ptr<Driver>> Driver::create(Executor ex, size_t mtu, std::vector<IPAddr> addresses,
                                           bool promiscuous) {
  if (mtu < 1280 || mtu > 65535) return makeError("invalid link MTU " + std::to_string(mtu));
  for (const auto& a : addresses) {
    if (!a.valid() || a.is4in6()) return makeError("invalid interface address " + a.str());
  }
  Config c;
  c.mtu = mtu;
  c.addresses = std::move(addresses);
  c.promiscuous = promiscuous;
  c.maxPending = kMaxRequests;
  c.outputQueue = kLinkQueue;
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Driver>(new Driver(ex, std::move(c)));
}

// Replies and handler calls come from the posted service run, not from inside this call.
void Driver::inject(std::span<const uint8_t> packet) {
  if (closed_) return;
  stack_.input(packet, now());
  kick();
}

// `self` keeps the driver alive while the pump is suspended. The context's callback holds a weak
// pointer, so a long-lived context does not.
asio::awaitable<Error> Driver::pump(ContextPtr ctx, Sink fn) {
  auto self = shared_from_this();
  std::weak_ptr<Driver> weak = self;
  DoneRegistration reg = ctx->onDone(ex_, [weak] {
    if (auto s = weak.lock()) s->pumpWaker_.wake();
  });
  for (;;) {
    if (closed_ || ctx->done()) co_return net::ErrEOF;
    if (!link_.empty()) {
      Packet p = std::move(link_.front());
      // The packet leaves the queue before fn is awaited, so the stack can refill the place while
      // fn is still sending. If fn fails, this packet is gone.
      link_.pop_front();
      kick();  // room on the link
      Error err = co_await fn(std::move(p));
      if (err) co_return err;
      continue;
    }
    co_await pumpWaker_.wait(std::nullopt);
  }
}

void Driver::close() {
  if (closed_) return;
  // Set before anything is woken, so that each resumed coroutine finds the driver closed.
  closed_ = true;
  auto streams = std::move(streams_);
  auto datagrams = std::move(datagrams_);
  streams_.clear();
  datagrams_.clear();
  requests_.clear();
  for (auto& [h, c] : streams) c->wireClosed();
  for (auto& [h, c] : datagrams) c->wireClosed();
  link_.clear();
  pumpWaker_.wake();
  timer_.cancel();
}

// Any number of calls before the posted run lead to a single `service`. The flag is cleared before
// that run, so a kick from within it posts another one.
void Driver::kick() {
  if (scheduled_ || closed_) return;
  scheduled_ = true;
  asio::post(ex_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduled_ = false;
    self->service();
  });
}

void Driver::flushOut() {
  stack_.poll(now(), [this](std::span<const uint8_t> p) {
    // False refuses the packet when the link is full. The pump kicks after taking one, which
    // brings the output back here.
    if (link_.size() >= kLinkQueue) return false;
    link_.emplace_back(p.begin(), p.end());
    return true;
  });
  if (!link_.empty()) pumpWaker_.wake();
}

void Driver::service() {
  if (closed_) return;
  bool more = true;
  // Handlers can produce output and output can produce events, so the two alternate until a round
  // finds no event. After eight rounds the rest is posted, which lets other work on the executor
  // run in between.
  for (int round = 0; round < 8 && more; ++round) {
    flushOut();
    more = false;
    while (auto e = stack_.nextEvent()) {
      more = true;
      dispatch(*e);
      // A handler may have closed the driver during the dispatch.
      if (closed_) return;
    }
  }
  if (more) {
    flushOut();
    kick();
  }
  armTimer();
}

void Driver::armTimer() {
  // The retransmission deadline moves with nearly every ACK: a timer that would fire no
  // later than needed is left alone (an early firing only runs `service`, which re-arms),
  // so the timer is not cancelled and re-armed once per packet.
  auto d = stack_.nextDeadline();
  if (!d) {
    if (armed_) timer_.cancel();
    armed_.reset();
    return;
  }
  if (armed_ && *armed_ <= *d) return;
  armed_ = d;
  timer_.expires_at(*d);
  timer_.async_wait([weak = weak_from_this(), at = *d](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    // A wait that had already completed when the timer was re-armed still arrives without an
    // error. Its `at` then differs from `armed_`, and it is ignored.
    if (!self || self->armed_ != at) return;
    self->armed_.reset();
    self->service();
  });
}

void Driver::dispatch(const Event& e) {
  const Handle h = e.handle;
  if (e.udp) {
    if (auto it = datagrams_.find(h); it != datagrams_.end()) {
      it->second->rw.wake();
      return;
    }
    const FlowId* f = stack_.udpFlow(h);
    if ((e.events & kNewFlow) && f) {
      // Copied because the pointer leads into the stack, and the handler may close the flow while
      // it still uses the reference.
      FlowId flow = *f;
      auto c = attachDatagram(h);
      if (udp_)
        udp_(flow, c);
      else
        c->close();
      return;
    }
    stack_.udpRelease(h);
    return;
  }
  if (e.events & kPending) {
    const FlowId* f = stack_.flow(h);
    if (!f) return;
    if (!tcp_) {
      stack_.refuse(h);
      return;
    }
    // Recorded before the handler runs: it may accept or refuse at once, which erases the entry.
    // Added afterwards, the entry would stay behind.
    requests_[h] = true;
    tcp_(std::make_shared<TcpRequest>(shared_from_this(), h, *f));
    return;
  }
  if (auto it = streams_.find(h); it != streams_.end()) {
    it->second->onEvents(e.events);
    return;
  }
  if (requests_.count(h)) return;  // a held request learns of a reset when it is accepted
  // No connection or request owns this handle, so it is freed here when the flow ends.
  if (e.events & (kClosed | kReset)) stack_.release(h);
}

// The caller gets the owning pointer and the map a raw one. Dropping the result closes the
// connection and erases its entry.
std::shared_ptr<Driver::StreamConn> Driver::attachStream(Handle h) {
  auto c = std::make_shared<StreamConn>(shared_from_this(), h);
  streams_[h] = c.get();
  return c;
}

std::shared_ptr<Driver::DatagramConn> Driver::attachDatagram(Handle h) {
  auto c = std::make_shared<DatagramConn>(shared_from_this(), h);
  datagrams_[h] = c.get();
  return c;
}

std::optional<IPAddr> Driver::localFor(const IPAddr& remote) const {
  for (const auto& a : addresses_)
    if (a.is4() == remote.is4()) return a;
  return std::nullopt;
}

// Waits on the connection's write waker, which its events, its closing and the end of ctx all
// trigger. `connected` is checked before ctx, so a connection that completes just as ctx ends is
// still returned. The failure paths close it, which frees the handle.
asio::awaitable<Result<netconn::ConnPtr>> Driver::dialTCP(ContextPtr ctx, AddrPort to) {
  auto self = shared_from_this();
  if (closed_) co_return ErrClosed;
  auto local = localFor(to.addr());
  if (!local) co_return ErrNoLocalAddress;
  auto h = stack_.connect(FlowId{*local, 0, to.addr(), to.port()}, now());
  if (!h) co_return makeError("stack connection table full");
  auto c = attachStream(*h);
  kick();
  std::weak_ptr<StreamConn> weak = c;
  DoneRegistration reg = ctx->onDone(ex_, [weak] {
    if (auto s = weak.lock()) s->ww.wake();
  });
  for (;;) {
    if (c->closed || closed_) co_return ErrClosed;
    if (c->connected) co_return netconn::ConnPtr(c);
    auto st = stack_.state(*h);
    if (c->reset || !st || *st == TcpState::closed) {
      c->close();
      co_return ErrConnectionRefused;
    }
    if (ctx->done()) {
      c->close();
      co_return ctx->err();
    }
    co_await c->ww.wait(std::nullopt);
  }
}

Result<netconn::ConnPtr> Driver::dialUDP(AddrPort to) {
  if (closed_) return ErrClosed;
  auto local = localFor(to.addr());
  if (!local) return ErrNoLocalAddress;
  for (int i = 0; i < 64; ++i) {
    // Stays within 49152 to 65535: a counter of 20000 gives 49152 + 3616 = 52768. The counter's
    // own wrap at 65536 is a multiple of 16384, so the sequence has no jump there. A port that
    // udpOpen turns down costs one of the 64 tries.
    uint16_t port = uint16_t(49152 + (nextPort_++ % 16384));
    if (auto h = stack_.udpOpen(FlowId{*local, port, to.addr(), to.port()})) return netconn::ConnPtr(attachDatagram(*h));
  }
  return makeError("no free stack port");
}

namespace {

// The parameters are taken by value because they must live in the coroutine's frame, beyond the
// call that created it. `w` holds the driver for the length of the dial.
asio::awaitable<Result<netconn::ConnPtr>> dialFrom(std::weak_ptr<Driver> weak, ContextPtr ctx, std::string network,
                                          std::string address) {
  auto w = weak.lock();
  if (!w) co_return ErrClosed;
  auto to = AddrPort::parse(address);
  if (!to) co_return makeError("invalid address " + quote(address));
  if (network == "udp") co_return w->dialUDP(*to);
  if (network != "tcp") co_return makeError("unknown network " + quote(network));
  co_return co_await w->dialTCP(std::move(ctx), *to);
}

}  // namespace

netconn::DialFunc Driver::dialer() {
  // Weak, so a stored dialer does not keep the driver alive; once the driver is gone, dials return
  // ErrClosed.
  std::weak_ptr<Driver> weak = shared_from_this();
  return [weak](ContextPtr ctx, std::string network, std::string address) {
    return dialFrom(weak, std::move(ctx), std::move(network), std::move(address));
  };
}

}  // namespace nv::netstack
