#include "core/cmd/neravel/engine.hpp"

#include <pthread.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/internal/autoselect/eligibility.hpp"
#include "core/internal/rupolicy/policy.hpp"
#include "core/internal/netconn/socket.hpp"
#include "core/internal/leasestate/recorder.hpp"
#include "core/maintain.hpp"

namespace nv::host {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The host's refusal of a launch request is the profile error.
static const Error& errInvalid = mobileprofile::ErrProfile;

PacketFlow::PacketFlow(int mtu)
    : mtu_(mtu), in_(kQueueCapacity), out_(kQueueCapacity),
      spareTarget_(std::clamp<size_t>((256u << 10) / size_t(std::max(mtu, 1)), 4, 64)) {}

asio::awaitable<Result<Packet>> PacketFlow::ReadPacket() {
  auto r = co_await in_.asyncPop();
  if (r) {
    readPackets_.fetch_add(1, std::memory_order_relaxed);
    readBytes_.fetch_add(r.value.size(), std::memory_order_relaxed);
    restock();
  }
  co_return r;
}

void PacketFlow::restock() {
  if (spareCount_.load(std::memory_order_relaxed) >= spareTarget_ / 2 &&
      spentCount_.load(std::memory_order_relaxed) < spareTarget_ / 2)
    return;
  std::vector<Packet> fresh, freeing;
  {
    std::lock_guard lk(poolMu_);
    freeing.swap(spent_);
    size_t have = spares_.size();
    // Emptied buffers that are large enough become spares again; the rest are freed here.
    for (auto& b : freeing) {
      if (have < spareTarget_ && b.capacity() >= size_t(mtu_)) {
        b.clear();
        spares_.push_back(std::move(b));
        ++have;
      }
    }
    spareCount_.store(spares_.size(), std::memory_order_relaxed);
    spentCount_.store(0, std::memory_order_relaxed);
  }
  // Made outside the lock, then handed over.
  size_t need = spareTarget_ - std::min(spareTarget_, spareCount_.load(std::memory_order_relaxed));
  if (need == 0) return;
  fresh.resize(need);
  for (auto& b : fresh) b.reserve(size_t(mtu_));
  std::lock_guard lk(poolMu_);
  for (auto& b : fresh) spares_.push_back(std::move(b));
  spareCount_.store(spares_.size(), std::memory_order_relaxed);
}

asio::awaitable<Error> PacketFlow::WritePacket(Packet packet) {
  if (packet.empty()) co_return ErrInvalidLength;
  if (packet.size() > size_t(mtu_)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    co_return ErrLongerThanMTU;
  }
  size_t n = packet.size();
  if (auto err = co_await out_.asyncPush(std::move(packet), false)) co_return err;
  if (!wakePosted_) {
    wakePosted_ = true;
    auto ex = co_await asio::this_coro::executor;
    postWake(ex);
  }
  writePackets_.fetch_add(1, std::memory_order_relaxed);
  writeBytes_.fetch_add(n, std::memory_order_relaxed);
  co_return nullptr;
}

// After the turn of the engine's thread that queued packets, the host hears of all of them at
// once: a lone packet one turn later (never more), a burst in one wake.
void PacketFlow::postWake(const asio::any_io_executor& ex) {
  std::weak_ptr<PacketFlow> weak = weak_from_this();
  if (weak.expired()) {  // a flow no one shares (in tests): at once
    wakePosted_ = false;
    out_.wakeThreads();
    return;
  }
  asio::post(ex, [weak] {
    if (auto self = weak.lock()) {
      self->wakePosted_ = false;
      self->out_.wakeThreads();
    }
  });
}

Error PacketFlow::Close() {
  if (done_.exchange(true)) return nullptr;
  in_.close();
  out_.close();
  return nullptr;
}

PacketFlow::Offer PacketFlow::offer(std::span<const uint8_t> packet) {
  if (done_.load()) return Offer::stopped;
  Packet copy;
  if (spareCount_.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lk(poolMu_);
    if (!spares_.empty()) {
      copy = std::move(spares_.back());
      spares_.pop_back();
      spareCount_.store(spares_.size(), std::memory_order_relaxed);
    }
  }
  copy.assign(packet.begin(), packet.end());
  auto offered = in_.offer(copy);
  if (offered != PacketQueue::Offer::queued) giveBack(std::move(copy));
  switch (offered) {
    case PacketQueue::Offer::queued: return Offer::queued;
    case PacketQueue::Offer::full: return Offer::full;
    case PacketQueue::Offer::closed: break;
  }
  return Offer::stopped;
}

Result<Packet> PacketFlow::take() { return out_.pop(); }

void PacketFlow::giveBack(Packet spent) {
  if (spent.capacity() == 0) return;
  std::lock_guard lk(poolMu_);
  // Bounded: an engine thread that is not reading lets the host free what is past it.
  if (spent_.size() >= 4 * spareTarget_) return;
  spent_.push_back(std::move(spent));
  spentCount_.store(spent_.size(), std::memory_order_relaxed);
}

// What a launch request, the policy and the state folder give the engine before it exists.
struct Engine::Prepared {
  mobileprofile::Launch launch;
  std::shared_ptr<const rupolicy::Policy> policy;
  std::shared_ptr<aliaslease::Lease> lease;
};

Result<Engine::Prepared> Engine::prepare(std::string_view launch, std::string_view stateDir,
                                         const std::optional<AutomaticRoute>& route) {
  if (launch.size() > kMaxLaunchRequest) return errInvalid;
  if (stateDir.empty() || stateDir.front() != '/') return errInvalid;

  bool automatic = route.has_value();
  auto parsed = mobileprofile::parseLaunch(launch, !automatic, false);
  if (!parsed) return parsed.err;
  if (automatic && !autoselect::Allowed(route->id, route->name, parsed.value.launch.options)) return errInvalid;

  auto policy = rupolicy::Load();
  if (!policy) return policy.err;
  auto lease = aliaslease::Open(std::string(stateDir));
  if (!lease) return lease.err;
  return Prepared{std::move(parsed.value), policy.value, lease.value};
}

Result<std::shared_ptr<Engine>> Engine::start(std::string_view launch, uint32_t index,
                                              std::string_view stateDir,
                                              std::optional<AutomaticRoute> route) {
  auto prepared = prepare(launch, stateDir, route);
  if (!prepared) return prepared.err;
  auto& p = prepared.value;

  std::shared_ptr<Engine> e(new Engine(route.has_value()));
  std::tie(e->ctx_, e->stop_) = Context::withCancel(nullptr);
  e->flow_ = std::make_shared<PacketFlow>(p.launch.mtu);
  e->network_ = index;
  e->lease_ = p.lease;

  core::Options options = p.launch.launch.options;
  auto router = split::New(e->io_.get_executor(), e->ctx_, e->flow_, p.launch.mtu, options.Assigned,
                           p.launch.launch.DNS, p.policy, e->devicePath());
  if (!router) {
    e->stop_();
    e->flow_->Close();
    e->lease_->Close();
    return router.err;
  }
  e->router_ = router.value;

  e->attach(options, stateDir);
  auto recovery = e->recoveryOptions(route, p.launch.launch.options);
  e->run(std::move(options), std::move(recovery));
  return e;
}

Engine::Engine(bool automatic)
    : log_(automatic, [this] {
        auto flow = flow_->counters();
        return EventLog::Counters{router_->counters().values(),
                                  {flow[0], flow[1], flow[2], flow[3], flow_->refused() + router_->dropped()}};
      }) {}

// The connection options' hooks into the engine; they hold it weakly: the registry owns it.
void Engine::attach(core::Options& options, std::string_view stateDir) {
  std::weak_ptr<Engine> self = weak_from_this();
  options.OnLease = leasestate::Recorder(std::string(stateDir));
  // Every outside socket is bound to the physical interface in force when it is made.
  options.Control = control();
  // The UDP socket of HTTP/3, bound to the physical interface like every other.
  options.ListenPacket = [self](const ContextPtr&, const std::string& network,
                                const std::string&) -> Result<std::shared_ptr<boost::asio::ip::udp::socket>> {
    auto x = self.lock();
    if (!x) return ErrClosed;
    auto sock = std::make_shared<boost::asio::ip::udp::socket>(x->io_);
    boost::system::error_code ec;
    auto family = network == "udp6" ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4();
    sock->open(family, ec);
    if (ec) return makeError(std::error_code(ec.value(), std::generic_category()), "listen " + network);
    if (Error err = x->bind("udp", "", sock->native_handle())) return err;
    sock->bind(boost::asio::ip::udp::endpoint(family, 0), ec);
    if (ec) return makeError(std::error_code(ec.value(), std::generic_category()), "listen " + network);
    return sock;
  };
  options.OnCarrier = [self](core::Transport t, const std::string& ph, const std::string& tr,
                             std::chrono::milliseconds el, const Error& err) {
    if (auto x = self.lock()) x->onCarrier(t, ph, tr, el, err);
  };
}

// The supervisor's options: the engine's signals, its reports, and for an automatic route the
// timeout and the check that the route still allows the options of each dial.
core::RecoveryOptions Engine::recoveryOptions(const std::optional<AutomaticRoute>& route,
                                              const core::Options& start) {
  core::RecoveryOptions recovery;
  recovery.Wake = wake_;
  recovery.CheckPath = pathChecks_;
  std::weak_ptr<Engine> self = weak_from_this();
  recovery.OnPathCheck = [self](core::PathVerdict v) {
    if (auto x = self.lock()) x->onPathCheck(v);
  };
  recovery.OnState = [self](core::SupervisorState st, const Error& err) {
    if (auto x = self.lock()) x->onState(st, err);
  };
  recovery.OnPing = [self](std::optional<Clock::Duration> rtt, bool ok) {
    if (auto x = self.lock()) x->onPing(rtt, ok);
  };
  if (route) {
    recovery.AutoStart = true;
    recovery.VerifyPath = true;
    recovery.AutoTimeout = route->timeout;
    recovery.Refresh = [id = route->id, name = route->name, start](const core::Options& o) -> Result<core::Options> {
      if (!autoselect::Allowed(id, name, start)) return errInvalid;
      return o;
    };
  }
  return recovery;
}

// The maintenance task on the engine's own thread.
void Engine::run(core::Options options, core::RecoveryOptions recovery) {
  // The task keeps only a weak reference: the registry owns the engine.
  std::weak_ptr<Engine> weak = weak_from_this();
  asio::co_spawn(
      io_,
      [weak, ctx = ctx_, router = router_, options = std::move(options),
       recovery = std::move(recovery)]() mutable -> asio::awaitable<void> {
        Error err = co_await core::Maintain(ctx, router, std::move(options), std::move(recovery));
        auto self = weak.lock();
        if (!self) co_return;
        EngineEvent stopped{{"event", std::string("state")}, {"phase", std::string("stopped")}};
        if (err && !ctx->done()) stopped["result"] = std::string("device");
        self->event(std::move(stopped));
        self->maintenanceDone();
      },
      asio::detached);
  thread_ = std::thread([io = &io_] {
    pthread_setname_np(pthread_self(), "nv-engine");  // tells it apart in profiles
    io->run();
  });
}

void Engine::maintenanceDone() {
  lease_->Close();
  stop_();
  {
    std::lock_guard lk(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

Engine::~Engine() {
  stop_();
  std::call_once(joinOnce_, [this] {
    if (!thread_.joinable()) return;
    // The last reference may be dropped by a task on the engine's own thread.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  });
}

void Engine::path(uint32_t index) {
  network_.store(index);
  router_->NetworkChanged();
  wake_->post();
}

void Engine::checkPath() { pathChecks_->post(); }

Error Engine::bind(std::string_view, std::string_view, int fd) const {
  return netdev::bindToInterface(fd, network_.load());
}

// Sockets may outlive the registry's hold on the engine; they then bind as with no network
// (bindToInterface's own refusal for index 0).
SocketControl Engine::control() const {
  std::weak_ptr<const Engine> weak = weak_from_this();
  return [weak](std::string_view network, std::string_view address, int fd) -> Error {
    auto self = weak.lock();
    if (!self) return netdev::ErrNetworkDown;
    return self->bind(network, address, fd);
  };
}

namespace {

asio::awaitable<Result<Packet>> pingFrom(std::weak_ptr<const Engine> weak, ContextPtr ctx, IPAddr dst, Packet request) {
  auto self = weak.lock();
  if (!self) co_return netdev::ErrNetworkDown;
  co_return co_await self->ping(std::move(ctx), dst, std::move(request));
}

}  // namespace

split::DevicePath Engine::devicePath() const {
  std::weak_ptr<const Engine> weak = weak_from_this();
  split::DevicePath path;
  path.Control = control();
  path.Dial = netconn::socketDialer(path.Control, 15s);
  path.Echo = [weak](ContextPtr ctx, IPAddr dst, Packet request) {
    return pingFrom(weak, std::move(ctx), dst, std::move(request));
  };
  path.Reserve = [lease = lease_]() { return lease->Reserve(); };
  return path;
}

asio::awaitable<Result<Packet>> Engine::ping(ContextPtr ctx, IPAddr dst, Packet request) const {
  co_return co_await netdev::echo(std::move(ctx), dst, std::move(request), control());
}

asio::awaitable<Result<std::shared_ptr<asio::ip::tcp::socket>>> Engine::dial(ContextPtr ctx, AddrPort address) const {
  co_return co_await netdev::dialTCP(std::move(ctx), address, control(), 15s);
}

void Engine::close() {
  stop_();
  {
    std::unique_lock lk(doneMu_);
    doneCv_.wait(lk, [&] { return done_; });
  }
  // The router closes the flow; closing again here costs nothing and wakes any taker left.
  flow_->Close();
  std::call_once(joinOnce_, [this] {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  });
}

void Engine::event(EngineEvent e) { log_.push(std::move(e)); }

void Engine::onCarrier(core::Transport transport, const std::string& phase, const std::string& trace,
                       std::chrono::milliseconds elapsed, const Error& err) {
  log_.carrier(transport, phase, trace, elapsed, err);
}

void Engine::onState(core::SupervisorState state, const Error& err) { log_.state(state, err); }

void Engine::onPathCheck(core::PathVerdict verdict) {
  if (verdict == core::PathVerdict::unresponsive) router_->NetworkChanged();
  log_.pathCheck(verdict);
}

void Engine::onPing(std::optional<std::chrono::nanoseconds> rtt, bool ok) { log_.ping(rtt, ok); }

std::string Engine::events() { return log_.drain(); }

std::string Engine::finish() { return log_.finish(); }

}  // namespace nv::host
