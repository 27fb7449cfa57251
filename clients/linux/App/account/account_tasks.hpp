// Awaiting the account client from the controller's tasks. The client's operations are Asio
// coroutines; they run on the process's one account I/O thread, and the task that awaits them
// is resumed through the Qt loop:
//
//   auto call = accountCall([api, token](ContextPtr ctx) { return api->account(std::move(ctx), token); });
//   SiteAccount account = co_await call;
//
// The factory gets a fresh cancellation context and returns the boost::asio::awaitable<T>; it is
// called, and destroyed with everything it captures, on the I/O thread, so what it refers to
// must live until the operation has ended there (capture the shared_ptr, not a reference).
// Results and exceptions (AccountIssue, DecodeError, Cancelled, ...) come back unchanged.
// Cancelling the awaiting task cancels the operation's context and resumes the task at once
// with Cancelled; the operation then ends on its own and whatever it yields is dropped. A task
// that is already cancelled sends nothing. Await a call exactly once, as a named local (the
// g++ 12 temporaries trap).
#pragma once

#include <coroutine>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "clients/linux/App/tasks/tasks.hpp"
#include "clients/linux/Shared/common/cancelled.hpp"
#include "core/base/context.hpp"

namespace nv::app {

// The executor of the account I/O thread: one io_context with one thread, started on first use
// and kept until the process ends (an abandoned request may still be finishing there). At exit
// the thread is stopped and joined before the static objects made earlier are destroyed, since
// a request still running there reads them (the engine's error values among them).
inline boost::asio::any_io_executor accountExecutor() {
  struct IO {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
  };
  static IO* io = [] {
    auto* made = new IO();
    std::atexit([] {
      io->io.stop();
      if (io->thread.joinable() && io->thread.get_id() != std::this_thread::get_id()) io->thread.join();
    });
    return made;
  }();
  return io->io.get_executor();
}

namespace detail {

template <class T>
struct AccountCallState {
  std::mutex mu;
  bool settled = false;  // the first of the outcome and the cancellation wins
  std::variant<std::monostate, tasks::detail::Stored<T>, std::exception_ptr> outcome;
  tasks::detail::WakeupPtr wakeup;
  Canceler cancel;

  void settle(std::variant<std::monostate, tasks::detail::Stored<T>, std::exception_ptr> o) {
    {
      std::lock_guard lk(mu);
      if (settled) return;  // o goes here, on this thread
      settled = true;
      outcome = std::move(o);
    }
    wakeup->fire();
  }
};

template <class T, class F>
boost::asio::awaitable<void> runAccountCall(F factory, ContextPtr ctx, std::shared_ptr<AccountCallState<T>> s) {
  std::variant<std::monostate, tasks::detail::Stored<T>, std::exception_ptr> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await factory(ctx);
      outcome.template emplace<1>();
    } else {
      T v = co_await factory(ctx);
      outcome.template emplace<1>(std::move(v));
    }
  } catch (...) {
    outcome.template emplace<2>(std::current_exception());
  }
  s->settle(std::move(outcome));
}

template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};

}  // namespace detail

template <class F>
class AccountCall {
 public:
  using T = typename detail::AwaitableValue<std::invoke_result_t<F&, ContextPtr>>::type;

  explicit AccountCall(F factory) : factory_(std::move(factory)), s_(std::make_shared<detail::AccountCallState<T>>()) {}

  bool await_ready() const { return tasks::isCancelled(); }

  void await_suspend(std::coroutine_handle<> h) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    s_->wakeup = tasks::detail::wakeupFor(h);
    s_->cancel = cancel;
    // Runs at once when the task was cancelled in the meantime, and then nothing is started.
    registration_ = tasks::onCancel([s = s_] {
      s->settle(std::make_exception_ptr(Cancelled()));
      s->cancel();
    });
    {
      std::lock_guard lk(s_->mu);
      if (s_->settled) return;
    }
    boost::asio::co_spawn(accountExecutor(), detail::runAccountCall<T, F>(std::move(*factory_), ctx, s_),
                          boost::asio::detached);
    factory_.reset();
  }

  T await_resume() {
    registration_.reset();
    std::lock_guard lk(s_->mu);
    if (!s_->settled) throw Cancelled();  // ready: cancelled before anything was started
    if (auto* e = std::get_if<2>(&s_->outcome)) std::rethrow_exception(*e);
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(s_->outcome));
  }

 private:
  std::optional<F> factory_;
  std::shared_ptr<detail::AccountCallState<T>> s_;
  tasks::CancelRegistration registration_;
};

// One account operation for a task to await; see the top of this file.
template <class F>
AccountCall<std::decay_t<F>> accountCall(F&& factory) {
  return AccountCall<std::decay_t<F>>(std::forward<F>(factory));
}

}  // namespace nv::app
