/*
 * Exercises the context tree from the outside: how a cancel and its cause spread, how deadlines
 * combine, and when done-callbacks run. The callback tests drive an io_context by hand, so they
 * can look at the state between the post and the run. The last two tests cancel from other
 * threads.
 */
#include "core/base/context.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace nv {
namespace {
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithFirstCause) {
  auto [parent, cancelParent] = Context::withCancel(nullptr);
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, _] = Context::withCancel(child);
  Error cause = makeError("engine stopped");
  EXPECT_EQ(child->err(), nullptr);
  cancelParent(cause);
  // The second cancel must change nothing: the cause checked below is still the first one.
  cancelParent(makeError("later"));
  EXPECT_EQ(parent->err(), ErrCanceled);
  EXPECT_EQ(grandchild->err(), ErrCanceled);
  EXPECT_EQ(grandchild->cause(), cause);
  // A child made after the parent ended is born ended.
  auto [late, _2] = Context::withCancel(parent);
  EXPECT_EQ(late->cause(), cause);
}

TEST(Context, CancellingChildLeavesParent) {
  auto [parent, _] = Context::withCancel(nullptr);
  auto [child, cancel] = Context::withCancel(parent);
  cancel();
  EXPECT_EQ(child->err(), ErrCanceled);
  EXPECT_EQ(child->cause(), ErrCanceled);
  EXPECT_EQ(parent->err(), nullptr);
}

TEST(Context, DeadlineEndsContextAndTakesTheEarlierOne) {
  auto [parent, _] = Context::withTimeout(nullptr, 30ms);
  // The longer time-out has no effect: the child takes the parent's deadline and is ended through
  // the parent, not by a timer of its own.
  auto [child, _2] = Context::withTimeout(parent, 10s);
  ASSERT_TRUE(child->deadline());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  // The limit of 5 s turns a deadline that does not fire into a failed check instead of a hang.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!child->done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(child->err(), ErrDeadlineExceeded);
  // The parent records its end before it cancels its children, so a finished child means the
  // parent's cause is set.
  EXPECT_EQ(parent->cause(), ErrDeadlineExceeded);

  // A deadline already past ends the context during creation, so no waiting is needed.
  auto [past, _3] = Context::withDeadline(nullptr, std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(past->err(), ErrDeadlineExceeded);
}

TEST(Context, DoneCallbackIsPostedNeverInline) {
  boost::asio::io_context io;
  auto [ctx, cancel] = Context::withCancel(nullptr);
  int calls = 0;
  auto reg = ctx->onDone(io.get_executor(), [&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 0) << "cancel must not run the callback itself";
  io.run();
  EXPECT_EQ(calls, 1);

  // Registering on an ended context still posts.
  auto reg2 = ctx->onDone(io.get_executor(), [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  // run() leaves the io_context stopped when it runs out of work; without restart() the next run()
  // would return at once.
  io.restart();
  io.run();
  EXPECT_EQ(calls, 2);
}

TEST(Context, DroppedRegistrationNeverRuns) {
  boost::asio::io_context io;
  auto [ctx, cancel] = Context::withCancel(nullptr);
  int calls = 0;
  {
    // Registered and dropped before the cancel, so this callback is no longer in the waiter list
    // when cancel() takes it.
    auto reg = ctx->onDone(io.get_executor(), [&] { ++calls; });
  }
  auto reg2 = ctx->onDone(io.get_executor(), [&] { ++calls; });
  cancel();
  reg2.reset();  // posted already, but unregistered before it ran
  io.run();
  EXPECT_EQ(calls, 0);
}

TEST(Context, WaitDoneResumesCoroutine) {
  boost::asio::io_context io;
  auto [ctx, cancel] = Context::withCancel(nullptr);
  bool resumed = false;
  boost::asio::co_spawn(
      io,
      [&, ctx = ctx]() -> boost::asio::awaitable<void> {
        co_await waitDone(ctx);
        resumed = true;
      },
      boost::asio::detached);
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The timer inside waitDone counts as outstanding work, so run() does not return until the
  // cancel from the other thread has resumed the coroutine.
  io.run();
  t.join();
  EXPECT_TRUE(resumed);
}

TEST(Context, ConcurrentCancelIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancelRoot] = Context::withCancel(nullptr);
    std::vector<std::pair<ContextPtr, Canceler>> kids;
    for (int i = 0; i < 16; ++i) kids.push_back(Context::withCancel(root));
    // One thread walks down from the root while the other cancels the children, each of which
    // calls back into the root to unlink itself. Whichever gets to a child first, its error is
    // ErrCanceled, and a lock held across both levels could show up as a hang.
    std::thread a([&, c = cancelRoot] { c(); });
    std::thread b([&] {
      for (auto& k : kids) k.second();
    });
    a.join();
    b.join();
    for (auto& k : kids) EXPECT_EQ(k.first->err(), ErrCanceled);
  }
}

}  // namespace
}  // namespace nv
