/*
 * Keeps one packet device connected through a succession of dialed sessions. One loop, run(), does
 * the deciding: timers, signals, path checks, attempts and device tasks post events into a queue,
 * and the loop takes them one at a time. A round asks for the network, starts an attempt, watches
 * it until it ends, then waits for its result before it redials, pauses or gives up. Attempts and
 * timers carry numbers, so late events are recognised and dropped. An optional startup window
 * limits how long the first verified connection may take.
 */
#include "core/supervise.hpp"

#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/task_group.hpp"

namespace nv::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Completion errors come back as values in a tuple instead of being thrown, so a cancelled or
// closed wait is handled where it happens.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr Clock::Duration kDefaultMin = 250ms;
constexpr Clock::Duration kDefaultMax = 15s;
constexpr Clock::Duration kReadyTick = 1s;
constexpr Clock::Duration kOnlineTick = 5s;
// Longest stretch one server gets during startup before another is tried, when the policy can
// advance.
constexpr Clock::Duration kAdvanceStep = 12s;

enum class Kind {
  attemptResult, wake, netChange, checkDone, checkRequest, installed, started, ready,
  healthTick, startupTimer, backoffTimer, ctxDone, deviceDone,
};

// One message to the loop. The attempt field ties it to a dial or to one arming of a timer; seq is
// the posting order, stamped by post().
struct Event {
  Kind kind;
  uint64_t attempt = 0;  // or a timer's generation
  uint64_t seq = 0;
  Error err;
  Clock::Duration uptime{0};
  PathVerdict verdict = PathVerdict::none;
  bool requested = false;
};

// A timer whose expiry posts one event; re-arming or stopping makes older expiries stale.
struct EventTimer {
  EventTimer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  uint64_t gen = 0;
  bool armed = false;
};

// Held by shared_ptr because the spawned coroutines and timer handlers keep it alive through
// shared_from_this. Its members have no lock, so the executor must run its handlers one at a time.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(asio::any_io_executor ex, RecoveryPolicy p)
      : ex_(ex), policy_(std::move(p)), events_(ex, 4096), tick_(ex), startup_(ex), backoff_(ex) {
    clock_ = policy_.clock ? policy_.clock : systemClock();
  }

  asio::awaitable<Error> run(ContextPtr ctx, std::shared_ptr<Endpoint> device, std::vector<IPAddr> assigned,
                             DialFunc dial);

 private:
  enum class End { failure, redial, stop };
  struct Outcome {
    End end = End::stop;
    Error err;
    Clock::Duration uptime{0};
  };

  // Never suspends, so timer handlers and plain callbacks can post as well as coroutines.
  void post(Event e) {
    e.seq = ++seq_;
    events_.try_send(boost::system::error_code(), std::move(e));
  }
  // Events put back by endAttempt come before newer ones, which keeps their order. A closed queue
  // reads as ctxDone, so a waiting loop ends instead of spinning.
  asio::awaitable<Event> next() {
    if (!deferred_.empty()) {
      Event e = std::move(deferred_.front());
      deferred_.pop_front();
      co_return e;
    }
    auto [ec, e] = co_await events_.async_receive(tuple);
    if (ec) co_return Event{Kind::ctxDone};
    co_return e;
  }
  // Cancelling cannot recall an expiry that is already queued, so the new generation marks it
  // stale: if arming 4 has posted and arming 5 follows, current() rejects the event that carries
  // 4. The pending handler holds the supervisor until the timer fires or is cancelled.
  void arm(EventTimer& t, Kind kind, Clock::Duration d) {
    t.timer.cancel();
    t.armed = true;
    uint64_t gen = ++t.gen;
    t.timer.expires_after(clock_->real(std::max(d, Clock::Duration::zero())));
    t.timer.async_wait([self = shared_from_this(), kind, gen](boost::system::error_code ec) {
      if (!ec) self->post(Event{kind, gen});
    });
  }
  void disarm(EventTimer& t) {
    t.armed = false;
    ++t.gen;
    t.timer.cancel();
  }
  bool current(const EventTimer& t, const Event& e) const { return t.armed && e.attempt == t.gen; }

  // Runs inside the loop, so a callback that blocks delays the handling of events.
  void report(SupervisorState state, const Error& err) {
    if (policy_.OnState) policy_.OnState(state, err);
  }
  // A forwarder waits inside the signal, which the policy keeps alive: run() waits for every
  // forwarder to end, else a wait left behind when the executor stops holds the supervisor.
  void forward(std::shared_ptr<Signal> sig, Kind kind) {
    if (!sig) return;
    // Counted before the spawn, so that shutdown() cannot find the group empty while a forwarder
    // is still about to start.
    tasks_.add();
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), sig, kind]() -> asio::awaitable<void> {
          while (!self->ctx_->done()) {
            auto r = co_await (sig->wait() || waitDone(self->ctx_));
            // Index 1 is the end of ctx_; an error from the signal's wait ends the forwarder too.
            if (r.index() == 1 || std::get<0>(r)) break;
            self->post(Event{kind});
          }
          self->tasks_.done();
        },
        asio::detached);
  }
  // What the physical network allows before an attempt.
  enum class Network { up, changed, stop, expired };

  // Reached from a refused start and from shutdown(); the flag keeps Close to a single call.
  void closeDevice() {
    if (!closed_) device_->Close();
    closed_ = true;
  }
  // The steps of run().
  Error prepare(const std::vector<IPAddr>& assigned, bool canDial);
  void startTasks();
  asio::awaitable<Network> awaitNetwork();
  void beginAttempt(const DialFunc& dial);
  asio::awaitable<void> endAttempt(Outcome& out);
  asio::awaitable<bool> recover(const Outcome& out);
  asio::awaitable<void> shutdown();

  void startCheck(bool requested);
  asio::awaitable<Outcome> watch();
  asio::awaitable<bool> advance(const Error& err);
  asio::awaitable<void> giveUp(const Error& err);
  // The pause of "backoff" and "blocked": true to dial again, false to stop.
  asio::awaitable<bool> pause(bool timed, Clock::Duration delay);
  // Startup timer during a wait: true when the wait goes on.
  bool startupStillAhead();

  asio::any_io_executor ex_;
  RecoveryPolicy policy_;
  std::shared_ptr<Clock> clock_;
  Chan<Event> events_;
  // The device tasks and the forwarders, which run() waits for before it ends.
  TaskGroup tasks_;
  // Events that arrived while an attempt was being ended and still have to be handled.
  std::deque<Event> deferred_;
  uint64_t seq_ = 0;
  ContextPtr ctx_;
  Canceler cancel_;
  std::shared_ptr<Endpoint> device_;
  bool closed_ = false;
  std::shared_ptr<Signal> netSignal_;
  std::shared_ptr<RecoveryDevice> rdev_;
  std::optional<std::pair<IPAddr, IPAddr>> gateway_;
  // The backoff limits after defaults are applied, and the base of the next delay before it is
  // randomised.
  Clock::Duration min_{}, max_{}, backoff_s_{};
  EventTimer tick_, startup_, backoff_;
  // True from a start with a time-out until a session is verified. While it holds, a failure leads
  // to another server or to giving up, unless RetryStartup accepts it.
  bool window_ = false;
  Clock::TimePoint deadline_{};
  // Check requests with a lower seq were posted before the current attempt and are ignored.
  uint64_t checkFloor_ = 0;

  // The current attempt.
  uint64_t attempt_ = 0;
  ContextPtr attemptCtx_;
  Canceler attemptCancel_;
  std::shared_ptr<PathHealth> health_;
  // Written by transfer() through a pointer, before it announces the session; empty while dialing.
  std::shared_ptr<OutboundSession> installed_;
  bool online_ = false;
  int quiet_ = 0;  // consecutive quiet ticks while online
  // While true, a checkDone for this attempt is still due, and endAttempt waits for it.
  bool checkRunning_ = false;
  bool resultIn_ = false;
};

// Starts at most one check at a time and does nothing before a session is installed. The verdict
// comes back as a checkDone event that carries the attempt number, so the loop never waits for it
// here.
void Supervisor::startCheck(bool requested) {
  if (!installed_ || !installed_->path || checkRunning_) return;
  checkRunning_ = true;
  auto verdicts = requested ? installed_->path->start(attemptCtx_, installed_->up)
                            : installed_->path->check(attemptCtx_, installed_->up);
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), verdicts, attempt = attempt_, requested]() -> asio::awaitable<void> {
        auto [ec, verdict] = co_await verdicts->async_receive(tuple);
        Event e{Kind::checkDone, attempt};
        // A verdict channel that fails counts as no verdict, and the event is still posted;
        // without it endAttempt would wait forever.
        e.verdict = ec ? PathVerdict::none : verdict;
        e.requested = requested;
        self->post(std::move(e));
      },
      asio::detached);
}

// Handles events until the attempt has an outcome. It doesn't tear the session down: endAttempt
// does that, whichever case returned.
asio::awaitable<Supervisor::Outcome> Supervisor::watch() {
  for (;;) {
    Event e = co_await next();
    switch (e.kind) {
      case Kind::attemptResult:
        if (e.attempt != attempt_) break;
        // Set before returning, since endAttempt would otherwise wait for a result that has
        // already been taken.
        resultIn_ = true;
        co_return Outcome{End::failure, e.err, e.uptime};
      case Kind::wake:
      case Kind::netChange:
        // The session may be healthy, but a wake or a network change replaces it at once, with the
        // backoff back at its minimum.
        co_return Outcome{End::redial};
      case Kind::checkDone: {
        if (e.attempt != attempt_) break;
        // Cleared before the early exits below, because the verdict is consumed either way.
        checkRunning_ = false;
        if (!installed_ || ctx_->done()) break;
        if (e.requested && policy_.OnPathCheck) policy_.OnPathCheck(e.verdict);
        if (e.verdict == PathVerdict::unresponsive) {
          // A session that went quiet by itself ends as unresponsive, health checks or not.
          if (health_ || !e.requested) co_return Outcome{End::failure, ErrPathUnresponsive};
          // A requested check without health checks redials immediately instead of going through
          // the backoff.
          co_return Outcome{End::redial};
        }
        break;
      }
      case Kind::checkRequest:
        if (e.seq < checkFloor_) break;
        // With health checks a request is dropped until the session is online; the startup probes
        // are already testing the path.
        if (installed_ && !checkRunning_ && (!health_ || online_)) startCheck(true);
        break;
      // Comes from transfer() when there are no health checks: the session counts as online as
      // soon as it is installed.
      case Kind::installed:
        if (e.attempt != attempt_) break;
        online_ = true;
        report(SupervisorState::online, nullptr);
        // Without health verification the session is still watched for going quiet.
        if (installed_) arm(tick_, Kind::healthTick, kOnlineTick);
        break;
      case Kind::started:
        if (e.attempt != attempt_) break;
        arm(tick_, Kind::healthTick, kReadyTick);
        break;
      case Kind::healthTick: {
        if (!current(tick_, e) || !installed_) break;
        // Waiting for the first packet: the probe is sent again on a tick until retries reaches 2,
        // and the next tick without a packet fails the attempt. Counting from 0, that is a resend
        // after 1 s and 2 s and the failure after 3 s.
        if (health_ && !online_) {
          if (installed_->rx) {
            // The first packet is on its way to the ready signal.
          } else if (health_->retries == 2) {
            co_return Outcome{End::failure, ErrPathUnresponsive};
          } else {
            ++health_->retries;
            health_->retried = true;
            if (auto& probe = installed_->path ? installed_->path->probe() : nullptr) {
              // A copy, because the request is reused. It joins the outbound queue behind waiting
              // packets and upstream() sends it.
              installed_->up->try_send(boost::system::error_code(), Packet(probe->request));
            }
          }
          arm(tick_, Kind::healthTick, kReadyTick);
        } else {
          // Reading clears the flags, so a tick judges just the last 5 s. Sending without
          // receiving is quiet; an idle session is not. The third quiet tick in a row, about 15 s,
          // starts a check.
          bool tx = installed_->tx.exchange(false), rx = installed_->rx.exchange(false);
          if (rx || !tx) {
            quiet_ = 0;
          } else if (quiet_ == 2) {
            quiet_ = 0;
            startCheck(false);
          } else {
            ++quiet_;
          }
          arm(tick_, Kind::healthTick, kOnlineTick);
        }
        break;
      }
      case Kind::ready:
        if (e.attempt != attempt_ || !installed_ || !health_) break;
        disarm(startup_);
        // Packets seen during verification must not count in the first online tick.
        installed_->rx = false;
        installed_->tx = false;
        online_ = true;
        report(SupervisorState::online, nullptr);
        // Fired after the online report, because the ping callback in transfer() waits for it and
        // must come second.
        health_->announced.fire();
        // Startup has succeeded: from now on a failure goes to the backoff or to blocked.
        window_ = false;
        arm(tick_, Kind::healthTick, kOnlineTick);
        break;
      case Kind::startupTimer:
        if (!current(startup_, e)) break;
        if (startupStillAhead()) break;
        co_return Outcome{End::failure, ErrDeadlineExceeded};
      case Kind::ctxDone:
      case Kind::deviceDone:
        co_return Outcome{End::stop};
      case Kind::backoffTimer:
        break;
    }
  }
}

// With no reserve server ready there is nothing to switch to, so the current one gets the rest of
// the window. In a 45 s window the first expiry at 12 s arms the timer again for 33 s; at the
// deadline the answer is false.
bool Supervisor::startupStillAhead() {
  auto now = clock_->now();
  if (policy_.Advance && policy_.AutoReserveReady && !policy_.AutoReserveReady() && now < deadline_) {
    arm(startup_, Kind::startupTimer, deadline_ - now);
    return true;
  }
  return false;
}

// Asks the policy for another server and gives it no longer than the window has left. False means
// that startup is over.
asio::awaitable<bool> Supervisor::advance(const Error& err) {
  auto now = clock_->now();
  if (!policy_.Advance || !window_ || now >= deadline_ || ctx_->done()) co_return false;
  auto [actx, cancel] = Context::withTimeout(ctx_, clock_->real(deadline_ - now));
  bool moved = co_await policy_.Advance(actx, err);
  cancel();
  // Read again because Advance may have used up the window, and a late success is refused.
  now = clock_->now();
  if (!moved || now >= deadline_) co_return false;
  backoff_s_ = min_;
  // The new server gets 12 s or what is left, if less: with 20 s left the timer is set to 12 s,
  // with 5 s left to 5 s.
  arm(startup_, Kind::startupTimer, std::min(deadline_ - now, kAdvanceStep));
  co_return true;
}

// Stays blocked until the context or a device task ends; a wake does not start another dial.
// Events are still taken off the queue meanwhile.
asio::awaitable<void> Supervisor::giveUp(const Error& err) {
  if (ctx_->done()) co_return;
  report(SupervisorState::blocked, err);
  for (;;) {
    Event e = co_await next();
    if (e.kind == Kind::ctxDone || e.kind == Kind::deviceDone) co_return;
  }
}

// Untimed, it waits for a wake. Timed, the delay or a network change ends it as well. A wake or
// network change also resets the backoff, since conditions may have changed.
asio::awaitable<bool> Supervisor::pause(bool timed, Clock::Duration delay) {
  if (timed) arm(backoff_, Kind::backoffTimer, delay);
  for (;;) {
    Event e = co_await next();
    switch (e.kind) {
      case Kind::backoffTimer:
        if (!current(backoff_, e)) break;
        disarm(backoff_);
        co_return true;
      case Kind::wake:
        disarm(backoff_);
        backoff_s_ = min_;
        co_return true;
      case Kind::netChange:
        if (!timed) break;  // not watched while blocked
        disarm(backoff_);
        backoff_s_ = min_;
        co_return true;
      case Kind::startupTimer: {
        // The startup timer keeps running through a pause, so the window can end here, between two
        // attempts.
        if (!current(startup_, e) || startupStillAhead()) break;
        disarm(backoff_);
        bool moved = co_await advance(ErrDeadlineExceeded);
        if (moved) co_return true;
        co_await giveUp(ErrDeadlineExceeded);
        co_return false;
      }
      case Kind::ctxDone:
      case Kind::deviceDone:
        disarm(backoff_);
        co_return false;
      default:
        break;  // path-check requests are consumed and dropped here
    }
  }
}

asio::awaitable<Error> Supervisor::run(ContextPtr outer, std::shared_ptr<Endpoint> device,
                                       std::vector<IPAddr> assigned, DialFunc dial) {
  if (!device) co_return ErrNoDevice;
  // A child context, so that the supervisor can end its own tasks and record a cause without
  // touching the caller's.
  std::tie(ctx_, cancel_) = Context::withCancel(outer);
  device_ = std::move(device);
  // Refusals come before any task is spawned, so closing the device is all the cleanup needed.
  if (Error refused = prepare(assigned, dial != nullptr)) {
    cancel_(refused);
    closeDevice();
    device_.reset();
    co_return refused;
  }
  startTasks();

  while (!ctx_->done()) {
    if (window_ && clock_->now() >= deadline_) {
      co_await giveUp(ErrDeadlineExceeded);
      break;
    }
    Network net = co_await awaitNetwork();
    if (net == Network::expired) {
      co_await giveUp(ErrDeadlineExceeded);
      break;
    }
    if (net == Network::stop) break;
    // The network is asked again, because the change may have been to another unavailable state.
    if (net == Network::changed) continue;

    beginAttempt(dial);
    Outcome out = co_await watch();
    co_await endAttempt(out);
    if (ctx_->done() || out.end == End::stop) break;
    if (out.end == End::redial) {
      backoff_s_ = min_;
      continue;
    }
    bool again = co_await recover(out);
    if (!again) break;
  }

  co_await shutdown();
  // The cause tells the caller why it ended, such as the error a device task passed to cancel_.
  co_return ctx_->cause();
}

Error Supervisor::prepare(const std::vector<IPAddr>& assigned, bool canDial) {
  if (!canDial || assigned.empty()) return ErrNoDial;
  std::set<IPAddr> allowed;
  for (const auto& a : assigned) {
    if (!validPeerAddress(a)) return ErrAssignedAddress;
    allowed.insert(a);
  }
  min_ = policy_.MinBackoff.count() ? policy_.MinBackoff : kDefaultMin;
  max_ = policy_.MaxBackoff.count() ? policy_.MaxBackoff : kDefaultMax;
  // Checked after the defaults are filled in: a MinBackoff of 20 s with no MaxBackoff meets the
  // default maximum of 15 s and is refused.
  if (min_ < Clock::Duration::zero() || max_ < min_) return ErrBackoff;

  rdev_ = std::make_shared<RecoveryDevice>(ex_, device_, allowed, clock_);
  rdev_->checkPath = policy_.CheckPath != nullptr;
  if (policy_.OnPing || policy_.CheckPath || policy_.VerifyPath) {
    gateway_ = managedGateway(assigned);
    if (gateway_) {
      rdev_->pingSource = gateway_->first;
      rdev_->pingGateway = gateway_->second;
    }
    rdev_->onPing = policy_.OnPing;
  }
  // The startup window is closed by the ready event alone, which needs health checks and so a
  // gateway to probe. Without them a working session would still be inside the window.
  if (policy_.StartupTimeout.count() > 0 && !(gateway_ && policy_.VerifyPath)) return ErrNoManagedGateway;
  return nullptr;
}

void Supervisor::startTasks() {
  // The device tasks: the first to fail ends the supervisor with its error as the cause.
  auto runDevice = [&](asio::awaitable<Error> task) {
    tasks_.add();
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), t = std::move(task)]() mutable -> asio::awaitable<void> {
          Error err = co_await std::move(t);
          // Cancelled before the event is posted, so the loop finds the context ended when it
          // wakes. done() comes last, as shutdown() waits for it.
          self->cancel_(err ? err : ErrClosed);
          self->post(Event{Kind::deviceDone});
          self->tasks_.done();
        },
        asio::detached);
  };
  runDevice(rdev_->readDevice(ctx_));
  runDevice(rdev_->writeDevice(ctx_));
  // Turns the end of the context into an event; the loop waits on the queue and would not notice
  // it otherwise.
  asio::co_spawn(
      ex_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await waitDone(self->ctx_);
        self->post(Event{Kind::ctxDone});
      },
      asio::detached);
  forward(policy_.Wake, Kind::wake);
  forward(policy_.CheckPath, Kind::checkRequest);

  backoff_s_ = min_;
  if (policy_.StartupTimeout.count() > 0) {
    window_ = true;
    deadline_ = clock_->now() + policy_.StartupTimeout;
    // The timer can run out before the deadline: with a 45 s time-out and Advance set it expires
    // at 12 s, otherwise at 45 s.
    auto first = policy_.Advance ? std::min(policy_.StartupTimeout, kAdvanceStep) : policy_.StartupTimeout;
    arm(startup_, Kind::startupTimer, first);
  }
}

asio::awaitable<Supervisor::Network> Supervisor::awaitNetwork() {
  if (!policy_.PhysicalNetwork) co_return Network::up;
  auto [available, change] = policy_.PhysicalNetwork();
  // This runs before every attempt, so a signal already being forwarded is skipped; a second
  // forwarder would compete for the same posts.
  if (change && change != netSignal_) {
    netSignal_ = change;
    forward(change, Kind::netChange);
  }
  if (available) co_return Network::up;
  report(SupervisorState::offline, nullptr);
  for (;;) {
    Event e = co_await next();
    // Reports a change, not that the network is up: run() asks PhysicalNetwork again.
    if (e.kind == Kind::netChange) co_return Network::changed;
    if (e.kind == Kind::ctxDone || e.kind == Kind::deviceDone) co_return Network::stop;
    if (e.kind == Kind::startupTimer && current(startup_, e)) co_return Network::expired;
  }
}

void Supervisor::beginAttempt(const DialFunc& dial) {
  if (policy_.CheckPath) policy_.CheckPath->tryTake();
  // Together with the take above, this drops check requests meant for the previous session. If
  // seq_ is 41 the floor is 42, so a queued request stamped 41 is ignored and the next one counts.
  checkFloor_ = seq_ + 1;
  ++attempt_;
  std::tie(attemptCtx_, attemptCancel_) = Context::withCancel(ctx_);
  health_ = policy_.VerifyPath && gateway_ ? std::make_shared<PathHealth>() : nullptr;
  installed_.reset();
  online_ = false;
  quiet_ = 0;
  checkRunning_ = false;
  resultIn_ = false;
  report(SupervisorState::dialing, nullptr);
  // The coroutine holds copies of the context, health and number of its own attempt, as the
  // members will be replaced by the next one.
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), dial, actx = attemptCtx_, health = health_,
       attempt = attempt_]() -> asio::awaitable<void> {
        Event done{Kind::attemptResult, attempt};
        auto session = co_await dial(actx);
        if (session.err) {
          // A dial may return a session together with an error; it is closed here because
          // transfer() will never own it.
          if (session.value) session.value->Close();
          done.err = session.err;
        } else if (!session.value) {
          done.err = ErrEmptySession;
        } else if (actx->done()) {
          session.value->Close();
          done.err = actx->err();
        } else {
          if (health) {
            asio::co_spawn(
                self->ex_,
                [self, health, attempt, actx]() -> asio::awaitable<void> {
                  // Relays the two health signals as events. It also waits for the attempt's end,
                  // because transfer() can return without firing either.
                  co_await (health->started.wait() || waitDone(actx));
                  if (!health->started.fired()) co_return;
                  self->post(Event{Kind::started, attempt});
                  co_await (health->ready.wait() || waitDone(actx));
                  if (health->ready.fired()) self->post(Event{Kind::ready, attempt});
                },
                asio::detached);
          }
          // Uptime starts here, so time spent dialing does not help to reset the backoff.
          auto began = self->clock_->now();
          // Named, not temporaries: g++ 12 may destroy temporaries of a co_await twice.
          std::function<void()> online = [self, attempt] { self->post(Event{Kind::installed, attempt}); };
          auto* slot = &self->installed_;
          auto endpoint = std::move(session.value);
          done.err = co_await self->rdev_->transfer(actx, endpoint, health, std::move(online), slot);
          done.uptime = self->clock_->now() - began;
        }
        // The branches above all lead to this one result, which endAttempt counts on.
        self->post(std::move(done));
      },
      asio::detached);
}

// Ends the attempt: its result and any running check come in before the next one.
asio::awaitable<void> Supervisor::endAttempt(Outcome& out) {
  attemptCancel_();
  disarm(tick_);
  if (!resultIn_ || checkRunning_) {
    // Unrelated events are set aside, not put straight into deferred_, where next() would return
    // the same one again and again.
    std::deque<Event> keep;
    while (!resultIn_ || checkRunning_) {
      Event e = co_await next();
      if (e.kind == Kind::attemptResult && e.attempt == attempt_) {
        resultIn_ = true;
        if (out.end == End::failure && !out.err) out.err = e.err;
        // A failure the supervisor found (an unresponsive path) still counts the time the
        // session ran, so that a long session starts the backoff again.
        if (out.end == End::failure) out.uptime = e.uptime;
      } else if (e.kind == Kind::checkDone && e.attempt == attempt_) {
        checkRunning_ = false;
      } else {
        keep.push_back(std::move(e));
      }
    }
    // Pushed in reverse so that the order is kept: A, B, C go in as C, B, A and come out as A, B,
    // C, ahead of anything newer.
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) deferred_.push_front(std::move(*it));
  }
  installed_.reset();
}

// After a failed attempt: another server or the end of the startup window, a pause while
// blocked, or a backoff; true to dial again.
asio::awaitable<bool> Supervisor::recover(const Outcome& out) {
  Error failure = out.err;
  // During startup a failure moves on to another server, unless RetryStartup accepts it for a
  // normal retry.
  if (window_ && (!policy_.RetryStartup || !policy_.RetryStartup(failure))) {
    bool moved = co_await advance(failure);
    if (moved) co_return true;
    co_await giveUp(failure);
    co_return false;
  }
  if (policy_.Permanent && policy_.Permanent(failure)) {
    report(SupervisorState::blocked, failure);
    // Retrying by itself would not help, so the pause has no timer and lasts until a wake.
    bool again = co_await pause(false, {});
    co_return again;
  }
  if (policy_.Failed) policy_.Failed(failure);
  report(SupervisorState::backoff, failure);
  // A session that lasted at least the maximum backoff counts as recovered, so its loss starts
  // again from the shortest delay.
  if (out.uptime >= max_) backoff_s_ = min_;
  auto delay = backoffDelay(backoff_s_, min_, max_);
  // Doubled after the delay is drawn. With the defaults the bases run 250 ms, 500 ms, 1 s, 2 s, 4
  // s, 8 s, then stay at 15 s.
  backoff_s_ = std::min(backoff_s_ * 2, max_);
  bool again = co_await pause(true, delay);
  co_return again;
}

asio::awaitable<void> Supervisor::shutdown() {
  cancel_();
  disarm(tick_);
  disarm(startup_);
  disarm(backoff_);
  // readDevice looks at the context only between packets, so the device is closed before the wait
  // for its task.
  closeDevice();
  co_await tasks_.wait();
  // Closed after the counted tasks have ended, since they post to it until then.
  events_.close();
  device_.reset();
}

}  // namespace

std::string stateWord(SupervisorState s) {
  switch (s) {
    case SupervisorState::dialing: return "dialing";
    case SupervisorState::online: return "online";
    case SupervisorState::backoff: return "backoff";
    case SupervisorState::blocked: return "blocked";
    case SupervisorState::offline: return "offline";
  }
  return "";
}

// Picks a random delay within a quarter of s either side, kept inside the limits, so that clients
// don't all redial together. For s = 1 s it lies between 750 ms and 1.25 s; at the default maximum
// of 15 s, between 11.25 s and 15 s.
Clock::Duration backoffDelay(Clock::Duration s, Clock::Duration min, Clock::Duration max) {
  auto lo = std::max(min, s - s / 4);
  auto hi = s + std::min(max - s, s / 4);
  // With min equal to max there is no range to draw from, and the distribution needs its lower
  // bound not to exceed the upper.
  if (hi <= lo) return lo;
  // One generator per thread, seeded on first use, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(lo.count(), hi.count());
  return Clock::Duration(d(rng));
}

// Everything runs on the caller's executor, and the call returns when the supervisor has shut
// down.
asio::awaitable<Error> Supervise(ContextPtr ctx, std::shared_ptr<Endpoint> device, std::vector<IPAddr> assigned,
                                 DialFunc dial, RecoveryPolicy policy) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Supervisor>(ex, std::move(policy));
  Error err = co_await s->run(std::move(ctx), std::move(device), std::move(assigned), std::move(dial));
  co_return err;
}

}  // namespace nv::core
