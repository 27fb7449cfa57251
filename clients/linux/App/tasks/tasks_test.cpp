// The task layer on a real QCoreApplication loop.
#include "clients/linux/App/tasks/tasks.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/linux/App/tasks/testing/testing.hpp"

namespace nv::app::tasks {
namespace {
using namespace std::chrono_literals;
using testing::finish;
using testing::runUntil;

Async<int> twice(int x) { co_return 2 * x; }

Async<int> failing() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(Tasks, StepsRunFromTheLoopAndResultsComeBack) {
  std::vector<std::string> log;
  const auto loopThread = std::this_thread::get_id();
  auto body = [&]() -> Async<int> {
    log.push_back("start");
    int a = co_await twice(4);  // a call: runs at once on this task
    log.push_back("called");
    auto worker = co_await offThread([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, loopThread);
    EXPECT_EQ(std::this_thread::get_id(), loopThread);  // resumed through the loop
    log.push_back("resumed");
    co_return a + 1;
  };
  auto task = spawn(body());
  log.push_back("spawned");
  auto waiter = [&](Task<int> t) -> Async<int> { co_return co_await t.value(); };
  auto second = spawn(waiter(task));
  EXPECT_EQ(finish(task), 9);
  EXPECT_EQ(finish(second), 9);  // every awaiter gets the value
  EXPECT_EQ(log, (std::vector<std::string>{"spawned", "start", "called", "resumed"}));

  auto broken = spawn(failing());
  EXPECT_THROW(finish(broken), std::runtime_error);
  auto thrownOff = spawn([]() -> Async<void> {
    co_await offThread([] { throw std::logic_error("off"); });
  }());
  EXPECT_THROW(finish(thrownOff), std::logic_error);
}

TEST(Tasks, CancellationHandlers) {
  // Already cancelled: the handler runs at once, on this thread.
  std::vector<std::string> log;
  auto early = [&]() -> Async<void> {
    EXPECT_TRUE(isCancelled());
    auto reg = onCancel([&] { log.push_back("at once"); });
    log.push_back("after registering");
    EXPECT_THROW(checkCancellation(), Cancelled);
    co_return;
  };
  auto t1 = spawn(early());
  t1.cancel();
  finish(t1);
  EXPECT_EQ(log, (std::vector<std::string>{"at once", "after registering"}));

  // Cancelled from another thread while blocked off the loop: the handler runs on that thread
  // and is what unblocks the blocking call.
  std::atomic<bool> release{false};
  std::thread::id handlerThread, cancelThread;
  auto blocked = [&]() -> Async<bool> {
    auto call = offThread([&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return true;
    });
    auto guarded = [](decltype(call)& c) -> Async<bool> { co_return co_await c; };
    auto op = guarded(call);
    bool r = co_await withCancellationHandler(std::move(op), [&] {
      handlerThread = std::this_thread::get_id();
      release.store(true);
    });
    co_return r && isCancelled();
  };
  auto t2 = spawn(blocked());
  testing::runFor(20ms);
  std::thread canceller([&] {
    cancelThread = std::this_thread::get_id();
    t2.cancel();
  });
  canceller.join();
  EXPECT_TRUE(finish(t2));
  EXPECT_EQ(handlerThread, cancelThread);

  // A handler whose operation has ended is not called; tasks spawned inside are not cancelled
  // with their spawner.
  bool late = false;
  Task<void> inner;
  auto ended = [&]() -> Async<void> {
    auto op = twice(1);
    co_await withCancellationHandler(std::move(op), [&] { late = true; });
    inner = spawn([]() -> Async<void> { co_return; }());
  };
  auto t3 = spawn(ended());
  finish(t3);
  t3.cancel();
  EXPECT_FALSE(late);
  EXPECT_FALSE(inner.isCancelled());
  finish(inner);
}

TEST(Tasks, SleepsUntilTheInstantOrCancellation) {
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  bool woke = false;
  auto sleeper = [&](Clock::Instant at) -> Async<void> {
    co_await sleepUntil(clock, at);
    EXPECT_GE(clock->now(), at);
    woke = true;
  };
  auto t = spawn(sleeper(start + 100ms));
  testing::runFor(10ms);
  clock->advance(99ms);
  testing::runFor(10ms);
  EXPECT_FALSE(woke);
  clock->advance(1ms);
  finish(t);
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock->pendingAlarms(), 0u);

  // Cancelled while sleeping, and an instant already past.
  auto long_ = spawn(sleeper(start + 1h));
  testing::runFor(5ms);
  long_.cancel();
  EXPECT_THROW(finish(long_), Cancelled);
  EXPECT_EQ(clock->pendingAlarms(), 0u);
  woke = false;
  finish(spawn(sleeper(start)));
  EXPECT_TRUE(woke);

  // The system clock: never early.
  auto system = Clock::system();
  auto real = [&]() -> Async<Clock::Duration> {
    auto t0 = system->now();
    co_await sleepFor(system, 30ms);
    co_return system->now() - t0;
  };
  EXPECT_GE(finish(spawn(real())), 30ms);
}

TEST(Tasks, EventStreamKeepsOnlyTheNewest) {
  EventStream s;
  int events = 0;
  bool ended = false;
  auto reader = [&]() -> Async<void> {
    while (co_await s.next()) ++events;
    ended = true;
  };
  s.yield();
  s.yield();
  s.yield();
  auto t = spawn(reader());
  ASSERT_TRUE(runUntil([&] { return events == 1; }));
  testing::runFor(10ms);
  EXPECT_EQ(events, 1);  // three writes, one event
  std::thread writer([&] { s.yield(); });  // from another thread
  writer.join();
  ASSERT_TRUE(runUntil([&] { return events == 2; }));
  s.yield();
  s.finish();  // the event still comes first
  s.yield();
  finish(t);
  EXPECT_EQ(events, 3);
  EXPECT_TRUE(ended);

  // A cancelled reader ends the stream for good.
  EventStream u;
  auto waiting = [&]() -> Async<bool> { co_return co_await u.next(); };
  auto w = spawn(waiting());
  testing::runFor(5ms);
  w.cancel();
  EXPECT_FALSE(finish(w));
  EXPECT_TRUE(u.finished());
}

TEST(Tasks, GroupsBoundTheirChildren) {
  auto clock = std::make_shared<ManualClock>();
  int running = 0, most = 0;
  auto child = [&](int n, Clock::Duration d) -> Async<int> {
    ++running;
    most = std::max(most, running);
    co_await sleepFor(clock, d);
    --running;
    if (n < 0) throw std::runtime_error("child failed");
    co_return n;
  };
  // Five children, three at a time; results in the order they finished.
  std::vector<int> order;
  auto body = [&](TaskGroup<int>& g) -> Async<void> {
    const Clock::Duration lengths[] = {30ms, 10ms, 20ms, 5ms, 1ms};
    for (int i = 0; i < 5; ++i) {
      auto c = child(i, lengths[i]);
      co_await g.add(std::move(c));
      EXPECT_LE(g.running(), 3u);
    }
    while (auto r = co_await g.next()) order.push_back(*r);
  };
  auto run = [&]() -> Async<void> { co_await withTaskGroup<int>(3, body); };
  auto t = spawn(run());
  for (int i = 0; i < 40 && !t.done(); ++i) {
    testing::runFor(2ms);
    clock->advance(1ms);
  }
  finish(t);
  EXPECT_EQ(most, 3);
  // 0 (30), 1 (10) and 2 (20) start; 1 ends at 10 and 3 starts (ends 15), which lets 4 start
  // (ends 16); then 2 at 20 and 0 at 30.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 2, 0}));

  // A failing child: next() rethrows, the others are cancelled and awaited before the group
  // ends; cancelling the parent reaches children too.
  int cancelledChildren = 0;
  auto sleepy = [&]() -> Async<int> {
    try {
      co_await sleepFor(clock, 1h);
    } catch (const Cancelled&) {
      ++cancelledChildren;
      throw;
    }
    co_return 0;
  };
  auto failingBody = [&](TaskGroup<int>& g) -> Async<int> {
    auto a = sleepy();
    co_await g.add(std::move(a));
    auto b = child(-1, 1ms);
    co_await g.add(std::move(b));
    auto r = co_await g.next();
    co_return r.value_or(-2);
  };
  auto failing = [&]() -> Async<int> { co_return co_await withTaskGroup<int>(kUnbounded, failingBody); };
  auto f = spawn(failing());
  testing::runFor(5ms);
  clock->advance(1ms);
  EXPECT_THROW(finish(f), std::runtime_error);
  EXPECT_EQ(cancelledChildren, 1);

  auto waitingBody = [&](TaskGroup<int>& g) -> Async<void> {
    auto a = sleepy();
    co_await g.add(std::move(a));
    auto b = sleepy();
    co_await g.add(std::move(b));
    while (co_await g.next()) {
    }
  };
  auto parent = [&]() -> Async<void> { co_await withTaskGroup<int>(kUnbounded, waitingBody); };
  auto p = spawn(parent());
  testing::runFor(5ms);
  p.cancel();
  EXPECT_THROW(finish(p), Cancelled);
  EXPECT_EQ(cancelledChildren, 3);
}

TEST(Tasks, PoolRunsAtMostItsThreads) {
  BlockingPool pool(2);
  std::atomic<int> inside{0}, most{0};
  auto job = [&]() -> Async<void> {
    co_await offThread(
        [&] {
          int now = ++inside;
          int m = most.load();
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          std::this_thread::sleep_for(10ms);
          --inside;
        },
        pool);
  };
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(spawn(job()));
  for (auto& t : tasks) finish(t);
  EXPECT_EQ(most.load(), 2);
}

TEST(Tasks, WeakHoldsDoNothingOnceTheOwnerIsGone) {
  auto owner = std::make_shared<int>(1);
  auto bump = weakly(owner, [](int& v, int by) { v += by; });
  bump(2);
  EXPECT_EQ(*owner, 3);
  std::weak_ptr<int> seen = owner;
  owner.reset();
  bump(5);  // nothing to call
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace nv::app::tasks
