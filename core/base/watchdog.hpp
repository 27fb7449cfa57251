// Ends a pending operation when a time-out passes or a context ends, by running `stop` once
// (closing or cancelling the object the operation waits on).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/context.hpp"

namespace nv {

class Watchdog {
 public:
  // A time-out of 0 or less: only the end of ctx stops; a null ctx: only the time-out.
  Watchdog(const boost::asio::any_io_executor& ex, const ContextPtr& ctx, std::chrono::nanoseconds timeout,
           std::function<void()> stop)
      : timer_(ex), state_(std::make_shared<State>()) {
    state_->stop = std::move(stop);
    if (timeout.count() > 0) {
      timer_.expires_after(timeout);
      timer_.async_wait([s = state_](boost::system::error_code ec) {
        if (ec || s->fired) return;
        s->fired = s->timedOut = true;
        s->stop();
      });
    }
    if (ctx) {
      reg_ = ctx->onDone(ex, [s = state_] {
        if (s->fired) return;
        s->fired = true;
        s->stop();
      });
    }
  }
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // After this, stop is never run.
  void disarm() {
    timer_.cancel();
    reg_.reset();
    state_->fired = true;
  }
  // Whether the time-out (not the context) ran stop.
  bool timedOut() const { return state_->timedOut; }

 private:
  struct State {
    bool fired = false;
    bool timedOut = false;
    std::function<void()> stop;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
  DoneRegistration reg_;
};

}  // namespace nv
