// A signal queue with room for one signal: posting never waits, and posts made while one is
// pending collapse into it. One coroutine at a time waits for it.
#pragma once

#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"

namespace nv {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void post();
  // Takes the pending signal without waiting; false when none is pending.
  bool tryTake();
  // Waits for a signal; ErrCanceled when the operation is cancelled.
  boost::asio::awaitable<Error> wait();
  bool pending() const;

 private:
  using Handler = boost::asio::any_completion_handler<void(Error)>;
  mutable std::mutex mu_;
  bool pending_ = false;
  uint64_t waiterId_ = 0;
  std::optional<Handler> waiter_;
  boost::asio::any_io_executor waiterEx_;
};

}  // namespace nv
