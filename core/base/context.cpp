/*
 * Builds the context tree and ends its nodes. A new context links itself to its parent and, when
 * its deadline is earlier than the inherited one, arms a timer on the process-wide scheduler
 * thread. Explicit cancels, expired timers and a parent's end all go through cancel(), which marks
 * the node under its lock, then posts the waiters and walks down to the children without it. Links
 * between parent and child are weak in both directions, so holding a child does not keep its
 * parent alive.
 */
#include "core/base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv {
namespace {

// One thread for the whole process fires context deadlines, so that a context needs no
// executor of its own to expire.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& get() {
    static DeadlineScheduler* s = new DeadlineScheduler();  // lives until exit on purpose
    return *s;
  }

  uint64_t add(SteadyTime when, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    std::lock_guard lk(mu_);
    // The id keeps keys with the same deadline apart. It starts at 1, so a context can use
    // timerId_ 0 for "no timer".
    uint64_t id = ++nextId_;
    auto it = timers_.emplace(Key{when, id}, Entry{std::move(ctx), std::move(fire)}).first;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // The thread only needs waking when it now has to wake earlier.
    if (it == timers_.begin()) cv_.notify_one();
    return id;
  }

  void remove(SteadyTime when, uint64_t id) {
    std::lock_guard lk(mu_);
    timers_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };

  DeadlineScheduler() = default;

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        // Any wake-up, spurious or not, goes back to the top and looks at the earliest entry
        // again.
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      if (std::chrono::steady_clock::now() < it->first.first) {
        // A copy: the entry may be removed while this thread waits.
        SteadyTime next = it->first.first;
        cv_.wait_until(lk, next);
        continue;
      }
      Entry e = std::move(it->second);
      timers_.erase(it);
      // Both fire and the release of a last reference can end in remove(), which locks mu_, so
      // neither may run while this thread holds it.
      lk.unlock();
      if (auto c = e.ctx.lock()) e.fire(*c);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> timers_;
  uint64_t nextId_ = 0;
  std::thread thread_;
};

}  // namespace

// Whatever the cause, err() becomes ErrCanceled. Once the context is gone the call does nothing.
void Canceler::operator()(Error cause) const {
  if (auto c = ctx_.lock()) c->cancel(ErrCanceled, cause ? cause : ErrCanceled);
}

void DoneRegistration::reset() {
  if (!token_) return;
  // Cleared first, so that a callback already posted skips its work; unregister then drops one
  // that is still waiting.
  token_->live.store(false);
  if (auto c = ctx_.lock()) c->unregister(token_.get());
  token_.reset();
  ctx_.reset();
}

ContextPtr Context::background() {
  static ContextPtr root(new Context());
  return root;
}

std::pair<ContextPtr, Canceler> Context::withCancel(const ContextPtr& parent) {
  return child(parent, std::nullopt);
}

std::pair<ContextPtr, Canceler> Context::withDeadline(const ContextPtr& parent, SteadyTime deadline) {
  return child(parent, deadline);
}

std::pair<ContextPtr, Canceler> Context::withTimeout(const ContextPtr& parent,
                                                     std::chrono::nanoseconds timeout) {
  return child(parent, std::chrono::steady_clock::now() + timeout);
}

std::pair<ContextPtr, Canceler> Context::child(const ContextPtr& parent,
                                               std::optional<SteadyTime> deadline) {
  ContextPtr p = parent ? parent : background();
  ContextPtr c(new Context());
  c->parent_ = p;
  c->deadline_ = p->deadline_;
  // Only an earlier deadline needs a timer. With a parent at 30 ms and a child at 10 s, the child
  // takes over the 30 ms and is ended by the parent's cancel.
  bool own = deadline && (!c->deadline_ || *deadline < *c->deadline_);
  if (own) c->deadline_ = deadline;

  Error perr, pcause;
  {
    // Checking and linking under one lock closes a gap: cancel() takes the child list under the
    // same lock, so the child is either in that list or sees the parent ended here.
    std::lock_guard lk(p->mu_);
    if (p->ended_.load()) {
      perr = p->err_;
      pcause = p->cause_;
    } else {
      p->children_.push_back(c);
    }
  }
  if (perr) {
    c->cancel(perr, pcause);
  } else if (own) {
    if (*c->deadline_ <= std::chrono::steady_clock::now()) {
      c->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    } else {
      std::lock_guard lk(c->mu_);
      c->timerId_ = DeadlineScheduler::get().add(*c->deadline_, c, [](Context& ctx) {
        ctx.cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      });
    }
  }
  return {c, Canceler(c)};
}

Context::~Context() {
  // cancel() zeroes timerId_ when it takes the timer over, so this removes the timer of a context
  // dropped before it ended.
  if (timerId_ != 0 && deadline_) DeadlineScheduler::get().remove(*deadline_, timerId_);
}

Error Context::err() const {
  // Pairs with the release store in cancel(), and lets a context that is still running answer
  // without the lock.
  if (!ended_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(mu_);
  return err_;
}

Error Context::cause() const {
  if (!ended_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(mu_);
  return cause_;
}

void Context::cancel(Error err, Error cause) {
  std::vector<std::weak_ptr<Context>> children;
  std::vector<Waiter> waiters;
  uint64_t timer = 0;
  {
    std::lock_guard lk(mu_);
    if (ended_.load()) return;
    err_ = std::move(err);
    cause_ = std::move(cause);
    ended_.store(true, std::memory_order_release);
    // Taking the lists out under the lock leaves each waiter to one cancel, and lets the steps
    // below call the scheduler, the parent and the children with mu_ free.
    children.swap(children_);
    waiters.swap(waiters_);
    std::swap(timer, timerId_);
  }
  if (timer != 0) DeadlineScheduler::get().remove(*deadline_, timer);
  if (auto p = parent_.lock()) p->forget(this);
  for (auto& w : waiters) {
    boost::asio::post(w.ex, [token = std::move(w.token), fn = std::move(w.fn)] {
      if (token->live.load()) fn();
    });
  }
  for (auto& wc : children) {
    // Reading err_ and cause_ without the lock is fine here: once ended_ is set, nothing writes
    // them again.
    if (auto c = wc.lock()) c->cancel(err_, cause_);
  }
}

void Context::forget(const Context* child) {
  std::lock_guard lk(mu_);
  std::erase_if(children_, [&](const std::weak_ptr<Context>& w) {
    auto c = w.lock();
    // Also sweeps out siblings already destroyed, since the destructor does not unlink itself from
    // the parent.
    return !c || c.get() == child;
  });
}

DoneRegistration Context::onDone(const boost::asio::any_io_executor& ex, std::function<void()> fn) {
  DoneRegistration reg;
  reg.token_ = std::make_shared<DoneRegistration::Token>();
  reg.ctx_ = weak_from_this();
  {
    // Tested and queued under the lock, so a concurrent cancel() either finds this waiter or has
    // already set ended_ and the post below applies.
    std::lock_guard lk(mu_);
    if (!ended_.load()) {
      waiters_.push_back(Waiter{reg.token_, ex, std::move(fn)});
      return reg;
    }
  }
  boost::asio::post(ex, [token = reg.token_, fn = std::move(fn)] {
    if (token->live.load()) fn();
  });
  return reg;
}

void Context::unregister(const DoneRegistration::Token* token) {
  std::lock_guard lk(mu_);
  std::erase_if(waiters_, [&](const Waiter& w) { return w.token.get() == token; });
}

boost::asio::awaitable<void> waitDone(ContextPtr ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, boost::asio::steady_timer::time_point::max());
  // reg is declared after timer and so destroyed before it, which unregisters the callback while
  // the timer it refers to still exists.
  auto reg = ctx->onDone(ex, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace nv
