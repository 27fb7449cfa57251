// The controller's tasks: C++20 coroutines that live on the Qt loop thread (the thread of the
// QCoreApplication) and resume only through the Qt event loop.
//
//   Async<T>      What an asynchronous function returns. Lazy: the body starts when it is
//                 awaited and runs on the awaiting task, like a call. Await it exactly once.
//   Task<T>       A running task, made by spawn(async). Its first step and every resumption after
//                 a suspension are posted to the loop, never run inline. cancel() works from any
//                 thread; co_await task.value() gives its result or rethrows its error (and keeps
//                 waiting when the awaiting task is cancelled). Handles compare by identity.
//   Cancellation  Belongs to a task: isCancelled(), checkCancellation() (throws Cancelled),
//                 cancellation() (a std::stop_token for other threads), onCancel(fn) and
//                 withCancellationHandler(op, fn). A handler runs at once (on this thread) when
//                 the task is already cancelled, otherwise on whichever thread cancels it, so it
//                 must be thread-safe. Cancelling stops no code by itself: sleepUntil throws
//                 Cancelled and EventStream::next ends the stream; task.value(), offThread and
//                 the group waits keep waiting.
//   withTaskGroup<T>(bound, body)
//                 Runs body(TaskGroup<T>&). add(child) starts a child once fewer than `bound`
//                 children run, waiting until then; next() gives the children's results in the
//                 order they finished and rethrows a child's error; none once no child is left.
//                 Children share the group's cancellation, which follows the parent task and
//                 cancelAll(). When body ends the remaining children are awaited (cancelled
//                 first if body threw) and their results dropped.
//   Clock         Injectable monotonic time. Clock::system() runs on CLOCK_BOOTTIME, which keeps
//                 counting through suspend; ManualClock moves only when a test moves it.
//                 sleepUntil(clock, at) never resumes before clock->now() >= at.
//   EventStream   Empty events from any number of writers on any thread to one reader; keeps at
//                 most one undelivered event (the newest). finish() ends it after that event;
//                 a cancelled reader finishes it. `while (co_await s.next()) { ... }`.
//   offThread(fn) Runs a blocking call on a pool (BlockingPool::engine() unless one is given)
//                 and resumes the task with its result or exception through the loop.
//   weakly(owner, fn)
//                 A callback that calls fn(owner, args...) only while owner is still alive. A
//                 coroutine that holds a std::weak_ptr locks it only between suspensions.
//
// Everything except Task::cancel/isCancelled, cancellation(), EventStream::yield/finish and
// Clock::now belongs to the loop thread. Tasks need a running loop: a task left suspended when
// the loop is gone is never resumed.
//
// A member coroutine holds `this` as a plain pointer: an object that may go while the coroutine
// waits takes a strong or weak hold of itself in its first line. Task values are copied out,
// so Task<T> needs a copyable T. Make groups through withTaskGroup, which awaits the children.
//
// g++ 12 traps: never co_await a braced temporary (`co_await X{...}` destroys it twice); name
// arguments with destructors as locals before co_await; no co_await inside ?:. A lambda
// coroutine's captures live in the lambda object, which must outlive the coroutine: pass what
// the coroutine needs as parameters instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "clients/linux/Shared/common/cancelled.hpp"

namespace nv::app::tasks {

template <class T = void>
class Async;
template <class T = void>
class Task;

using CancelRegistration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

namespace detail {

// The cancellation of one task; the children of a group share the group's.
struct TaskContext : std::enable_shared_from_this<TaskContext> {
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;  // passes a parent's on
};
using ContextPtr = std::shared_ptr<TaskContext>;

// A context that is cancelled with parent (when given).
ContextPtr makeContext(TaskContext* parent = nullptr);
// The task whose code runs on this thread now, or null.
TaskContext* current();
// Queues fn to run on the loop thread after everything queued before it. Any thread.
void post(std::function<void()> fn);
// Posts the resumption of h with ctx as the current task. Any thread.
void resume(ContextPtr ctx, std::coroutine_handle<> h);

// A suspended coroutine and the one resumption it may get: the first fire() posts it, later
// calls do nothing. Any thread.
class Wakeup {
 public:
  Wakeup(ContextPtr ctx, std::coroutine_handle<> h) : ctx_(std::move(ctx)), h_(h) {}
  void fire() {
    if (!fired_.exchange(true)) resume(ctx_, h_);
  }

 private:
  std::atomic<bool> fired_{false};
  ContextPtr ctx_;
  std::coroutine_handle<> h_;
};
using WakeupPtr = std::shared_ptr<Wakeup>;
// A wake-up of h in the current task.
WakeupPtr wakeupFor(std::coroutine_handle<> h);

// Suspends until someone takes the wake-up out of *slot and fires it (loop thread only).
struct Park {
  WakeupPtr* slot;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { *slot = wakeupFor(h); }
  void await_resume() const noexcept {}
};
inline Park park(WakeupPtr* slot) { return Park{slot}; }
inline void fire(WakeupPtr& slot) {
  if (auto w = std::exchange(slot, nullptr)) w->fire();
}

struct StreamState;

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
      return h.promise().continuation;
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Async<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Async<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

// The frame that runs a task: started through the loop, frees itself at the end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
struct TaskState {
  explicit TaskState(ContextPtr c) : ctx(std::move(c)) {}
  ContextPtr ctx;
  std::variant<std::monostate, Stored<T>, std::exception_ptr> result;  // monostate while running
  std::vector<WakeupPtr> waiters;
  bool done() const { return result.index() != 0; }
};

template <class T>
Detached drive(std::shared_ptr<TaskState<T>> s, Async<T> body);

}  // namespace detail

// ---- Async ------------------------------------------------------------------------------------

template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Async(Async&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Async& operator=(Async&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

 private:
  friend promise_type;
  explicit Async(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Async<T> Promise<T>::get_return_object() noexcept {
  return Async<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Async<void> Promise<void>::get_return_object() noexcept {
  return Async<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// ---- Task ---------------------------------------------------------------------------------

template <class T>
class Task {
 public:
  Task() = default;  // no task
  explicit operator bool() const { return s_ != nullptr; }
  bool operator==(const Task&) const = default;

  void cancel() const {
    if (s_) s_->ctx->stop.request_stop();
  }
  bool isCancelled() const { return s_ && s_->ctx->stop.stop_requested(); }
  bool done() const { return s_ && s_->done(); }

  struct ValueAwaiter {
    std::shared_ptr<detail::TaskState<T>> s;
    bool await_ready() const noexcept { return s->done(); }
    void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(detail::wakeupFor(h)); }
    T await_resume() const {
      if (auto* e = std::get_if<2>(&s->result)) std::rethrow_exception(*e);
      if constexpr (!std::is_void_v<T>) return std::get<1>(s->result);
    }
  };
  // The task's result (a copy) or its error, once it has ended.
  ValueAwaiter value() const { return ValueAwaiter{s_}; }

 private:
  template <class U>
  friend Task<U> spawn(Async<U> body);
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> s_;
};

// Starts body as a new task with a cancellation of its own; its first step runs from the loop.
template <class T>
Task<T> spawn(Async<T> body) {
  auto s = std::make_shared<detail::TaskState<T>>(detail::makeContext());
  detail::Detached d = detail::drive<T>(s, std::move(body));
  detail::resume(s->ctx, d.handle);
  return Task<T>(std::move(s));
}

namespace detail {
template <class T>
Detached drive(std::shared_ptr<TaskState<T>> s, Async<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await body;
      s->result.template emplace<1>();
    } else {
      T v = co_await body;
      s->result.template emplace<1>(std::move(v));
    }
  } catch (...) {
    s->result.template emplace<2>(std::current_exception());
  }
  for (auto& w : std::exchange(s->waiters, {})) w->fire();
}
}  // namespace detail

// ---- Cancellation -------------------------------------------------------------------------

// Of the current task; false outside any task.
inline bool isCancelled() {
  auto* c = detail::current();
  return c && c->stop.stop_requested();
}
inline void checkCancellation() {
  if (isCancelled()) throw Cancelled();
}
// The current task's cancellation, to look at from other threads.
inline std::stop_token cancellation() {
  auto* c = detail::current();
  return c ? c->stop.get_token() : std::stop_token();
}
// Registers fn with the current task until the result is dropped. Dropping it while fn runs on
// another thread waits for fn to return.
[[nodiscard]] inline CancelRegistration onCancel(std::function<void()> fn) {
  return std::make_unique<std::stop_callback<std::function<void()>>>(cancellation(), std::move(fn));
}
// Runs op with handler registered for its duration.
template <class T>
Async<T> withCancellationHandler(Async<T> op, std::function<void()> handler) {
  auto registration = onCancel(std::move(handler));
  if constexpr (std::is_void_v<T>) {
    co_await op;
  } else {
    T v = co_await op;
    co_return v;
  }
}

// ---- Clock and sleeping -------------------------------------------------------------------

// CLOCK_BOOTTIME: monotonic and counting through system suspend.
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class Clock {
 public:
  using Instant = ContinuousClock::time_point;
  using Duration = ContinuousClock::duration;
  // A scheduled call; dropping it cancels the call.
  class Alarm {
   public:
    virtual ~Alarm() = default;
  };

  virtual ~Clock() = default;
  virtual Instant now() const = 0;  // any thread
  // Calls fire on the loop thread once now() >= at (at once when it already is). Loop thread.
  virtual std::unique_ptr<Alarm> schedule(Instant at, std::function<void()> fire) = 0;

  static std::shared_ptr<Clock> system();
};

// Time that moves only through set() and advance(), which fire the alarms that fall due, in
// the order of their instants.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant(std::chrono::hours(1)));
  Instant now() const override { return Instant(Duration(now_.load())); }
  std::unique_ptr<Alarm> schedule(Instant at, std::function<void()> fire) override;
  void set(Instant t);
  void advance(Duration d) { set(now() + d); }
  size_t pendingAlarms() const { return entries_.size(); }

 private:
  class ManualAlarm;
  struct Entry {
    uint64_t id;
    Instant at;
    std::function<void()> fire;
  };
  std::atomic<Duration::rep> now_;
  std::vector<Entry> entries_;
  uint64_t nextID_ = 0;
};

class SleepUntil {
 public:
  SleepUntil(std::shared_ptr<Clock> clock, Clock::Instant at) : clock_(std::move(clock)), at_(at) {}
  bool await_ready() const { return isCancelled() || clock_->now() >= at_; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume();

 private:
  std::shared_ptr<Clock> clock_;
  Clock::Instant at_;
  std::unique_ptr<Clock::Alarm> alarm_;
  CancelRegistration cancel_;
};
// Throws Cancelled when the task is cancelled before the instant.
inline SleepUntil sleepUntil(std::shared_ptr<Clock> clock, Clock::Instant at) {
  return SleepUntil(std::move(clock), at);
}
inline SleepUntil sleepFor(std::shared_ptr<Clock> clock, Clock::Duration d) {
  auto at = clock->now() + d;
  return SleepUntil(std::move(clock), at);
}

// ---- Event stream -------------------------------------------------------------------------

class EventStream {
 public:
  EventStream();
  // Copies share one stream.
  bool operator==(const EventStream&) const = default;

  void yield() const;   // dropped once finished
  void finish() const;  // for good
  bool finished() const;

  class Next {
   public:
    explicit Next(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> h);
    bool await_resume();

   private:
    std::shared_ptr<detail::StreamState> s_;
    CancelRegistration cancel_;
  };
  // True for an event, false once the stream has ended. One reader at a time.
  Next next() const { return Next(s_); }

 private:
  std::shared_ptr<detail::StreamState> s_;
};

// ---- Off-thread calls ---------------------------------------------------------------------

// Threads for blocking calls, started as they are needed up to a maximum; jobs beyond it wait.
class BlockingPool {
 public:
  explicit BlockingPool(size_t maxThreads);
  ~BlockingPool();  // waits for the jobs already given
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void run(std::function<void()> job);  // any thread
  // The pool of the engine's blocking calls (the selection race, the enrollment fetch).
  static BlockingPool& engine();

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_;
  bool stopping_ = false;
};

template <class F>
class OffThread {
 public:
  using R = std::invoke_result_t<F&>;
  OffThread(F fn, BlockingPool& pool) : job_(std::make_shared<Job>(std::move(fn))), pool_(pool) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto w = detail::wakeupFor(h);
    pool_.run([job = job_, w] {
      try {
        if constexpr (std::is_void_v<R>) {
          (*job->fn)();
          job->result.template emplace<1>();
        } else {
          job->result.template emplace<1>((*job->fn)());
        }
      } catch (...) {
        job->result.template emplace<2>(std::current_exception());
      }
      job->fn = std::nullopt;  // what fn holds goes on this thread
      w->fire();
    });
  }
  R await_resume() {
    if (auto* e = std::get_if<2>(&job_->result)) std::rethrow_exception(*e);
    if constexpr (!std::is_void_v<R>) return std::move(std::get<1>(job_->result));
  }

 private:
  struct Job {
    explicit Job(F f) : fn(std::move(f)) {}
    std::optional<F> fn;
    std::variant<std::monostate, detail::Stored<R>, std::exception_ptr> result;
  };
  std::shared_ptr<Job> job_;
  BlockingPool& pool_;
};
// fn and what it captures are destroyed on the pool thread.
template <class F>
OffThread<std::decay_t<F>> offThread(F&& fn, BlockingPool& pool = BlockingPool::engine()) {
  return OffThread<std::decay_t<F>>(std::forward<F>(fn), pool);
}

// ---- Task groups --------------------------------------------------------------------------

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

namespace detail {
template <class T>
struct GroupState {
  ContextPtr ctx;
  size_t bound;
  size_t running = 0;
  std::deque<std::variant<T, std::exception_ptr>> results;
  WakeupPtr slotWaiter, resultWaiter;
};

template <class T>
Detached driveChild(std::shared_ptr<GroupState<T>> g, Async<T> body) {
  std::optional<std::variant<T, std::exception_ptr>> r;
  try {
    T v = co_await body;
    r.emplace(std::in_place_index<0>, std::move(v));
  } catch (...) {
    r.emplace(std::in_place_index<1>, std::current_exception());
  }
  --g->running;
  g->results.push_back(std::move(*r));
  fire(g->resultWaiter);
  fire(g->slotWaiter);
}
}  // namespace detail

// Children without a result use std::monostate.
template <class T>
class TaskGroup {
  static_assert(!std::is_void_v<T>, "use std::monostate for children without a result");

 public:
  explicit TaskGroup(size_t bound = kUnbounded) : s_(std::make_shared<detail::GroupState<T>>()) {
    s_->ctx = detail::makeContext(detail::current());
    s_->bound = bound == 0 ? 1 : bound;
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  Async<void> add(Async<T> child) {
    auto s = s_;
    while (s->running >= s->bound) co_await detail::park(&s->slotWaiter);
    ++s->running;
    detail::Detached d = detail::driveChild<T>(s, std::move(child));
    detail::resume(s->ctx, d.handle);
  }

  Async<std::optional<T>> next() {
    auto s = s_;
    for (;;) {
      if (!s->results.empty()) {
        auto r = std::move(s->results.front());
        s->results.pop_front();
        if (r.index() == 1) std::rethrow_exception(std::get<1>(r));
        std::optional<T> v(std::move(std::get<0>(r)));
        co_return v;
      }
      if (s->running == 0) co_return std::optional<T>();
      co_await detail::park(&s->resultWaiter);
    }
  }

  void cancelAll() { s_->ctx->stop.request_stop(); }
  bool isCancelled() const { return s_->ctx->stop.stop_requested(); }
  size_t running() const { return s_->running; }

  // Waits for every child and drops what they left.
  Async<void> drain() {
    auto s = s_;
    while (s->running > 0) co_await detail::park(&s->resultWaiter);
    s->results.clear();
  }

 private:
  std::shared_ptr<detail::GroupState<T>> s_;
};

template <class T, class Body>
auto withTaskGroup(size_t bound, Body body) -> std::invoke_result_t<Body&, TaskGroup<T>&> {
  using R = typename std::invoke_result_t<Body&, TaskGroup<T>&>::value_type;
  TaskGroup<T> group(bound);
  std::exception_ptr error;
  std::optional<detail::Stored<R>> result;
  try {
    auto run = body(group);
    if constexpr (std::is_void_v<R>) {
      co_await run;
      result.emplace();
    } else {
      R r = co_await run;
      result.emplace(std::move(r));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) group.cancelAll();
  auto drained = group.drain();
  co_await drained;
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// ---- Weak holds ---------------------------------------------------------------------------

template <class T, class F>
auto weakly(const std::shared_ptr<T>& owner, F fn) {
  return [weak = std::weak_ptr<T>(owner), fn = std::move(fn)](auto&&... args) {
    if (auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace nv::app::tasks
