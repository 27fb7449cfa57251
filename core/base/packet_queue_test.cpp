/*
 * Exercises PacketQueue from plain threads and from coroutines on an io_context, and then Signal.
 * The coroutine tests spawn their tasks first and run the context afterwards, so nothing in a
 * coroutine happens before run, run_for or poll. Results are collected in locals captured by
 * reference, which outlive the run.
 */
#include "core/base/packet_queue.hpp"

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/base/signal.hpp"

namespace nv {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PacketQueue, OfferNeverWaitsAndDropsWhenFull) {
  PacketQueue q(128);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(q.tryPush(Packet{uint8_t(i)}), PacketQueue::Offer::queued);
  EXPECT_EQ(q.tryPush(Packet{1}), PacketQueue::Offer::full);
  EXPECT_EQ(q.pop().value, Packet{0}) << "first in, first out";
  q.close();
  EXPECT_EQ(q.tryPush(Packet{1}), PacketQueue::Offer::closed);
  // 127 packets are still queued here, yet a closed queue reports ErrClosed instead of draining
  // them.
  EXPECT_EQ(q.pop().err, ErrClosed);
}

TEST(PacketQueue, BlockingPopWakesOnClose) {
  PacketQueue q(4);
  std::thread t([&] {
    // The pause lets the main thread block in pop() first; should close() win anyway, pop() sees
    // the closed state and the result is the same.
    std::this_thread::sleep_for(20ms);
    q.close();
  });
  EXPECT_EQ(q.pop().err, ErrClosed);
  t.join();
}

asio::awaitable<void> pushMany(PacketQueue& q, int n, Error& last) {
  // No braced temporaries inside co_await: g++ 12 cannot copy their arrays into the frame.
  for (int i = 0; i < n; ++i) {
    Packet p(1, uint8_t(i));
    last = co_await q.asyncPush(std::move(p));
  }
}

TEST(PacketQueue, CoroutinesWaitForPacketsAndRoom) {
  asio::io_context io;
  PacketQueue q(2);
  std::vector<Packet> got;
  // Starts as a non-null error, so the final nullptr check shows that a push really completed.
  Error pushErr = makeError("unset");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto r = co_await q.asyncPop();
          if (!r) co_return;
          got.push_back(r.value);
        }
      },
      asio::detached);
  // The third push waits for room until another thread takes a packet.
  asio::co_spawn(io, pushMany(q, 5, pushErr), asio::detached);
  std::thread taker([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(q.pop().value, Packet{3});
  });
  io.run_for(500ms);
  taker.join();
  EXPECT_EQ(got, (std::vector<Packet>{Packet{0}, Packet{1}, Packet{2}}));
  EXPECT_EQ(pushErr, nullptr);
  // Five packets went in, the coroutine took 0 to 2 and the thread took 3, so only packet 4 is
  // left.
  EXPECT_EQ(q.size(), 1u);
}

TEST(PacketQueue, BacklogIsTakenInOrderWithoutHoldingTheExecutor) {
  asio::io_context io;
  PacketQueue q(256);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(q.tryPush(Packet(1, uint8_t(i))), PacketQueue::Offer::queued);
  std::vector<Packet> got;
  size_t takenWhenOtherRan = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto r = co_await q.asyncPop();
          if (!r) co_return;
          got.push_back(r.value);
        }
      },
      asio::detached);
  // Queued behind the start of the taker. After sixteen inline pops the seventeenth posts its
  // completion behind this lambda, which therefore runs with only a small part of the 200 taken.
  asio::post(io, [&] { takenWhenOtherRan = got.size(); });
  io.run();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[size_t(i)], Packet(1, uint8_t(i)));
  // Another task got the thread long before the taker was through.
  EXPECT_LT(takenWhenOtherRan, 100u);
}

TEST(PacketQueue, CancelledPopLeavesNoWaiter) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  PacketQueue q(2);
  bool timedOut = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 10ms);
        // The operator cancels the losing side and waits for it to end, so io.run() returns only
        // if the cancelled pop completes. Index 1 means the timer won.
        auto r = co_await (q.asyncPop() || t.async_wait(asio::use_awaitable));
        timedOut = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timedOut);
  // The packet stays for the next taker instead of going to the cancelled one.
  EXPECT_EQ(q.tryPush(Packet{7}), PacketQueue::Offer::queued);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.pop().value, Packet{7});
}

TEST(Signal, CollapsesPendingPosts) {
  asio::io_context io;
  Signal s;
  s.post();
  s.post();
  int woke = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await s.wait();
        ++woke;
        co_await s.wait();
        ++woke;
      },
      asio::detached);
  // poll() runs what is ready without blocking, so it returns with the coroutine parked in its
  // second wait.
  io.poll();
  EXPECT_EQ(woke, 1) << "two posts while pending are one signal";
  s.post();
  io.poll();
  EXPECT_EQ(woke, 2);
  // The last post went straight to the parked waiter and never set the pending flag.
  EXPECT_FALSE(s.tryTake());
}

}  // namespace
}  // namespace nv
