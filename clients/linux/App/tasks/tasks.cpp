#include "clients/linux/App/tasks/tasks.hpp"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

namespace nv::app::tasks {

namespace detail {

struct StreamState {
  std::mutex mu;
  bool pending = false;
  bool finished = false;
  WakeupPtr reader;
};

namespace {

thread_local TaskContext* tlsCurrent = nullptr;

// The loop's queue. Other threads hand work over through this mutex and an eventfd, never
// through Qt's own cross-thread events, so that every hand-over is visible to ThreadSanitizer
// (Qt itself is not instrumented).
class Loop {
 public:
  static Loop& get() {
    static Loop* loop = new Loop();  // never destroyed: pool threads may post until exit
    return *loop;
  }

  void post(std::function<void()> fn) {
    bool signal;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
      signal = !signalled_;
      signalled_ = true;
    }
    if (signal) {
      uint64_t one = 1;
      while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  Loop() {
    auto* app = QCoreApplication::instance();
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!app || fd_ < 0 || QThread::currentThread() != app->thread()) {
      std::fprintf(stderr, "tasks: the loop must first be used on the QCoreApplication's thread\n");
      std::abort();
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { drain(); });
  }

  void drain() {
    uint64_t count;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(queue_);
      signalled_ = false;
    }
    // What these post goes into the next batch, after the loop's other events.
    for (auto& fn : batch) fn();
  }

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool signalled_ = false;
};

}  // namespace

ContextPtr makeContext(TaskContext* parent) {
  auto ctx = std::make_shared<TaskContext>();
  if (parent) {
    ctx->parentLink.emplace(parent->stop.get_token(),
                            [stop = ctx->stop]() mutable { stop.request_stop(); });
  }
  return ctx;
}

TaskContext* current() { return tlsCurrent; }

void post(std::function<void()> fn) { Loop::get().post(std::move(fn)); }

void resume(ContextPtr ctx, std::coroutine_handle<> h) {
  post([ctx = std::move(ctx), h] {
    TaskContext* outer = std::exchange(tlsCurrent, ctx.get());
    h.resume();
    tlsCurrent = outer;
  });
}

WakeupPtr wakeupFor(std::coroutine_handle<> h) {
  auto* c = current();
  return std::make_shared<Wakeup>(c ? c->shared_from_this() : nullptr, h);
}

}  // namespace detail

// ---- Clocks -------------------------------------------------------------------------------

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

namespace {

// A Qt timer that fires no earlier than its instant: Qt counts whole milliseconds on another
// clock, so an early timeout is armed again for the rest.
class TimerAlarm final : public Clock::Alarm {
 public:
  TimerAlarm(Clock::Instant at, std::function<void()> fire) : at_(at), fire_(std::move(fire)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { arm(); });
    arm();
  }

 private:
  void arm() {
    auto left = at_ - ContinuousClock::now();
    if (left <= Clock::Duration::zero()) {
      fire_();
      return;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timer_.start(int(std::min<int64_t>(ms, INT_MAX)));
  }

  Clock::Instant at_;
  std::function<void()> fire_;
  QTimer timer_;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return ContinuousClock::now(); }
  std::unique_ptr<Alarm> schedule(Instant at, std::function<void()> fire) override {
    return std::make_unique<TimerAlarm>(at, std::move(fire));
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

class ManualClock::ManualAlarm final : public Clock::Alarm {
 public:
  ManualAlarm(ManualClock& clock, uint64_t id) : clock_(clock), id_(id) {}
  ~ManualAlarm() override {
    auto& e = clock_.entries_;
    e.erase(std::remove_if(e.begin(), e.end(), [this](const Entry& x) { return x.id == id_; }), e.end());
  }

 private:
  ManualClock& clock_;
  uint64_t id_;
};

ManualClock::ManualClock(Instant start) : now_(start.time_since_epoch().count()) {}

std::unique_ptr<Clock::Alarm> ManualClock::schedule(Instant at, std::function<void()> fire) {
  if (at <= now()) {
    fire();
    return std::make_unique<Alarm>();
  }
  uint64_t id = ++nextID_;
  entries_.push_back(Entry{id, at, std::move(fire)});
  return std::make_unique<ManualAlarm>(*this, id);
}

void ManualClock::set(Instant t) {
  now_.store(t.time_since_epoch().count());
  std::vector<Entry> due;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->at <= t) {
      due.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
  for (auto& e : due) e.fire();
}

void SleepUntil::await_suspend(std::coroutine_handle<> h) {
  auto w = detail::wakeupFor(h);
  alarm_ = clock_->schedule(at_, [w] { w->fire(); });
  cancel_ = onCancel([w] { w->fire(); });
}

void SleepUntil::await_resume() {
  cancel_.reset();
  alarm_.reset();
  if (isCancelled()) throw Cancelled();
}

// ---- Event stream -------------------------------------------------------------------------

namespace {
void finishStream(detail::StreamState& s) {
  detail::WakeupPtr w;
  {
    std::lock_guard lk(s.mu);
    s.finished = true;
    w = std::exchange(s.reader, nullptr);
  }
  if (w) w->fire();
}
}  // namespace

EventStream::EventStream() : s_(std::make_shared<detail::StreamState>()) {}

void EventStream::yield() const {
  detail::WakeupPtr w;
  {
    std::lock_guard lk(s_->mu);
    if (s_->finished) return;
    s_->pending = true;
    w = std::exchange(s_->reader, nullptr);
  }
  if (w) w->fire();
}

void EventStream::finish() const { finishStream(*s_); }

bool EventStream::finished() const {
  std::lock_guard lk(s_->mu);
  return s_->finished;
}

bool EventStream::Next::await_ready() {
  if (isCancelled()) finishStream(*s_);
  std::lock_guard lk(s_->mu);
  return s_->pending || s_->finished;
}

bool EventStream::Next::await_suspend(std::coroutine_handle<> h) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->pending || s_->finished) return false;
    if (s_->reader) {
      std::fprintf(stderr, "tasks: an event stream has one reader at a time\n");
      std::abort();
    }
    s_->reader = detail::wakeupFor(h);
  }
  cancel_ = onCancel([s = s_] { finishStream(*s); });
  return true;
}

bool EventStream::Next::await_resume() {
  cancel_.reset();
  std::lock_guard lk(s_->mu);
  s_->reader = nullptr;
  if (s_->pending) {
    s_->pending = false;
    return true;
  }
  return false;
}

// ---- Blocking pool ------------------------------------------------------------------------

BlockingPool::BlockingPool(size_t maxThreads) : max_(std::max<size_t>(maxThreads, 1)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

BlockingPool& BlockingPool::engine() {
  // One blocked selection call per running batch (at most eight), enrollment fetches beside
  // them. Never destroyed: a blocked engine call may outlive everything else.
  static auto* pool = new BlockingPool(16);
  return *pool;
}

void BlockingPool::run(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void BlockingPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
}

}  // namespace nv::app::tasks
