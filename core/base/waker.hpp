// Wakes every coroutine of one executor waiting on it; each waiter may also give up at a
// deadline. State is checked before each wait and changed on the same executor, so no wake-up
// is lost.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nv {

class Waker {
 public:
  // True when woken, false when `until` passed first.
  boost::asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  void wake();

 private:
  using List = std::list<boost::asio::steady_timer*>;
  // Shared with the waiters, which take themselves out even after the waker is gone.
  std::shared_ptr<List> waiting_ = std::make_shared<List>();
};

}  // namespace nv
