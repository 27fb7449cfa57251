// Cancellation contexts: a tree in which cancelling a node, with a cause, ends it and all its
// children; deadlines end a node by themselves. Code waiting on a context registers a
// done-callback, which is always posted to the executor it names and never run inline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"

namespace nv {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Cancels its context with a cause (null means plain cancellation); the first cancel wins.
class Canceler {
 public:
  Canceler() = default;
  explicit Canceler(std::weak_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  void operator()(Error cause = nullptr) const;

 private:
  std::weak_ptr<Context> ctx_;
};

// Keeps a done-callback registered; destroying it unregisters the callback. A callback that
// was already posted checks the registration first, so destroy it on the callback's executor.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& o) noexcept {
    reset();
    token_ = std::move(o.token_);
    ctx_ = std::move(o.ctx_);
    return *this;
  }
  ~DoneRegistration() { reset(); }
  void reset();

 private:
  friend class Context;
  struct Token {
    std::atomic<bool> live{true};
  };
  std::shared_ptr<Token> token_;
  std::weak_ptr<Context> ctx_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never cancelled, no deadline.
  static ContextPtr background();
  static std::pair<ContextPtr, Canceler> withCancel(const ContextPtr& parent);
  // The earlier of the parent's deadline and the given one applies.
  static std::pair<ContextPtr, Canceler> withDeadline(const ContextPtr& parent, SteadyTime deadline);
  static std::pair<ContextPtr, Canceler> withTimeout(const ContextPtr& parent,
                                                     std::chrono::nanoseconds timeout);

  // ErrCanceled or ErrDeadlineExceeded once ended, else null.
  Error err() const;
  // The cause given to the cancel, or err() when none was given.
  Error cause() const;
  std::optional<SteadyTime> deadline() const { return deadline_; }
  bool done() const { return err() != nullptr; }

  // Posts fn to ex once the context ends; at once when it already has.
  [[nodiscard]] DoneRegistration onDone(const boost::asio::any_io_executor& ex,
                                        std::function<void()> fn);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend class Canceler;
  friend class DoneRegistration;
  struct Waiter {
    std::shared_ptr<DoneRegistration::Token> token;
    boost::asio::any_io_executor ex;
    std::function<void()> fn;
  };
  Context() = default;
  static std::pair<ContextPtr, Canceler> child(const ContextPtr& parent,
                                               std::optional<SteadyTime> deadline);
  void cancel(Error err, Error cause);
  void unregister(const DoneRegistration::Token* token);
  void forget(const Context* child);

  mutable std::mutex mu_;
  Error err_;
  Error cause_;
  std::atomic<bool> ended_{false};
  std::optional<SteadyTime> deadline_;
  uint64_t timerId_ = 0;
  std::weak_ptr<Context> parent_;
  std::vector<std::weak_ptr<Context>> children_;
  std::vector<Waiter> waiters_;
};

// Suspends the calling coroutine until ctx ends.
boost::asio::awaitable<void> waitDone(ContextPtr ctx);

}  // namespace nv
