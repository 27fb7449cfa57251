// A one-shot signal for tasks of one executor: fired once, and every waiter, earlier or
// later, sees it. Not for use across threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/base/waker.hpp"

namespace nv {

class OneShot {
 public:
  void fire() {
    if (fired_) return;
    fired_ = true;
    waker_.wake();
  }
  bool fired() const { return fired_; }

  // Returns once fired, or early when the wait itself is cancelled.
  boost::asio::awaitable<void> wait() {
    if (!fired_) co_await waker_.wait();
  }

 private:
  Waker waker_;
  bool fired_ = false;
};

}  // namespace nv
