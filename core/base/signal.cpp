/*
 * Delivers a signal either straight to the parked coroutine or, when none is parked, into a flag
 * that the next wait() or tryTake() consumes. Flag and waiter share one mutex, so a post cannot
 * slip between checking the flag and parking. Completions are posted to the waiter's executor, so
 * the coroutine never resumes inside post().
 */
#include "core/base/signal.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv {
namespace asio = boost::asio;

namespace {
void finish(asio::any_completion_handler<void(Error)> h, const asio::any_io_executor& ex, Error e) {
  asio::post(ex, [h = std::move(h), e = std::move(e)]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(e));
  });
}
}  // namespace

void Signal::post() {
  std::unique_lock lk(mu_);
  if (waiter_) {
    Handler h = std::move(*waiter_);
    waiter_.reset();
    lk.unlock();
    finish(std::move(h), waiterEx_, nullptr);
    return;
  }
  pending_ = true;
}

bool Signal::tryTake() {
  std::lock_guard lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Signal::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

asio::awaitable<Error> Signal::wait() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::unique_lock lk(mu_);
        if (pending_) {
          pending_ = false;
          lk.unlock();
          finish(std::move(handler), ex, nullptr);
          return;
        }
        // Ties the cancel lambda to this one wait. If a cancellation meant for wait 1 runs once
        // wait 2 is parked, the ids differ and the newer waiter stays.
        uint64_t id = ++waiterId_;
        waiter_.emplace(std::move(handler));
        waiterEx_ = ex;
        // The type-erased handler forwards cancellation through a slot of its own.
        auto slot = asio::get_associated_cancellation_slot(*waiter_);
        if (slot.is_connected()) {
          slot.assign([this, id](asio::cancellation_type) {
            std::unique_lock lk(mu_);
            if (!waiter_ || waiterId_ != id) return;
            Handler h = std::move(*waiter_);
            waiter_.reset();
            lk.unlock();
            finish(std::move(h), waiterEx_, ErrCanceled);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace nv
