// The tasks one owner started on its executor, so that it can wait for all of them to end
// before it goes. Not for use across threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/base/waker.hpp"

namespace nv {

class TaskGroup {
 public:
  // Before a task starts, and once when it ends.
  void add() { ++running_; }
  void done() {
    if (--running_ == 0) idle_.wake();
  }
  int running() const { return running_; }
  // Returns once no task of the group runs.
  boost::asio::awaitable<void> wait() {
    while (running_ > 0) co_await idle_.wait();
  }

 private:
  int running_ = 0;
  Waker idle_;
};

}  // namespace nv
