// A one-shot signal for tasks of one executor: fired once, and every waiter, earlier or
// later, sees it. Not for use across threads.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv {

class OneShot {
 public:
  explicit OneShot(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  void fire() {
    if (fired_) return;
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }

  // Returns once fired, or early when the wait itself is cancelled.
  boost::asio::awaitable<void> wait() {
    if (fired_) co_return;
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace nv
