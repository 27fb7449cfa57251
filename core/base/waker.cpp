/*
 * Parks each coroutine on a timer of its own and wakes it by cancelling that timer, so an aborted
 * wait means woken and an expired one means the deadline passed.
 */
#include "core/base/waker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv {
namespace asio = boost::asio;

boost::asio::awaitable<bool> Waker::wait(std::optional<std::chrono::steady_clock::time_point> until) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(until ? *until : std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
  struct Entry {
    std::shared_ptr<List> list;
    List::iterator it;
    ~Entry() { list->erase(it); }
  } entry{waiting_, waiting_->insert(waiting_->end(), &t)};
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted;
}

void Waker::wake() {
  // Cancelling only queues the completions; entries are erased when coroutines resume, not during
  // this loop.
  for (auto* t : *waiting_) t->cancel();
}

}  // namespace nv
