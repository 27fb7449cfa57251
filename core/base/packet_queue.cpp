/*
 * Passes packets from producers to consumers under one mutex, with parked coroutines kept in two
 * lists beside the bounded deque. A packet goes straight to a parked taker if there is one,
 * otherwise into the deque; a coroutine that finds the deque full parks together with its packet.
 * So takers are parked only while the deque is empty, and pushers only while it is full. Waiters
 * leave their list under the lock and are completed after it is released. Once closed, the queue
 * hands out nothing more, not even packets still in the deque.
 */
#include "core/base/packet_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv {
namespace asio = boost::asio;

namespace {

// Completions always run on the waiter's own executor, never inside the caller.
template <class W, class... Args>
void complete(W w, Args... args) {
  // Handlers are moved, never move-assigned: that recurses for any_completion_handler in Boost 1.81.
  asio::post(w.ex, [h = std::move(w.h), ... args = std::move(args)]() mutable {
    // The slot may still hold the lambda that captured the queue and the waiter's id. It is
    // cleared before the handler runs, so a later cancellation in the resumed coroutine does not
    // call back into this queue.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(args)...);
  });
}

}  // namespace

PacketQueue::~PacketQueue() { close(); }

PacketQueue::Offer PacketQueue::offer(Packet& p) {
  std::unique_lock lk(mu_);
  if (closed_) return Offer::closed;
  // A parked taker implies an empty deque, so this handover cannot overtake an earlier packet.
  if (!popWaiters_.empty()) {
    auto w = std::move(popWaiters_.front().w);
    popWaiters_.pop_front();
    lk.unlock();
    complete(std::move(w), Result<Packet>(std::move(p)));
    return Offer::queued;
  }
  if (q_.size() >= capacity_) return Offer::full;
  q_.push_back(std::move(p));
  lk.unlock();
  items_.notify_one();
  return Offer::queued;
}

// Admits pushers in the order they parked and leaves their handlers in done, which the caller
// completes after unlocking. With capacity 2, a full deque and three parked pushers, one take
// admits exactly one.
void PacketQueue::refillLocked(std::vector<Waiter<PushHandler>>& done) {
  while (q_.size() < capacity_ && !pushWaiters_.empty()) {
    q_.push_back(std::move(pushWaiters_.front().p));
    done.push_back(std::move(pushWaiters_.front().w));
    pushWaiters_.pop_front();
  }
}

Result<Packet> PacketQueue::pop() {
  std::vector<Waiter<PushHandler>> done;
  Result<Packet> r;
  {
    std::unique_lock lk(mu_);
    // The condition is rechecked on each wake-up, because a coroutine may have taken the packet
    // before this thread got the lock.
    items_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (closed_) return Result<Packet>(ErrClosed);
    r = Result<Packet>(std::move(q_.front()));
    q_.pop_front();
    refillLocked(done);
  }
  for (auto& w : done) complete(std::move(w), Error());
  return r;
}

template <class Token>
auto PacketQueue::asyncPopImpl(Token&& token) {
  return asio::async_initiate<Token, void(Result<Packet>)>(
      [this](auto handler) {
        // Read before the next line moves the handler away.
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        Waiter<PopHandler> me{PopHandler(std::move(handler)), ex};
        // The type-erased handler forwards cancellation through a slot of its own.
        auto slot = asio::get_associated_cancellation_slot(me.h);
        std::vector<Waiter<PushHandler>> done;
        std::unique_lock lk(mu_);
        if (closed_) {
          lk.unlock();
          complete(std::move(me), Result<Packet>(ErrClosed));
          return;
        }
        if (!q_.empty()) {
          Result<Packet> r(std::move(q_.front()));
          q_.pop_front();
          refillLocked(done);
          lk.unlock();
          for (auto& w : done) complete(std::move(w), Error());
          complete(std::move(me), std::move(r));
          return;
        }
        // The cancel lambda finds its waiter by id rather than by iterator: the entry may be gone
        // by then, and an id without a match simply does nothing.
        uint64_t id = ++nextId_;
        if (slot.is_connected()) {
          slot.assign([this, id](asio::cancellation_type) {
            std::unique_lock lk(mu_);
            for (auto it = popWaiters_.begin(); it != popWaiters_.end(); ++it) {
              if (it->id != id) continue;
              auto w = std::move(it->w);
              popWaiters_.erase(it);
              lk.unlock();
              complete(std::move(w), Result<Packet>(ErrCanceled));
              return;
            }
          });
        }
        // The lock is held from the checks above until here, so a cancellation from another thread
        // waits at mu_ and then finds the entry.
        popWaiters_.push_back(PopWaiter{id, std::move(me)});
      },
      token);
}

template <class Token>
auto PacketQueue::asyncPushImpl(Packet p, bool wake, Token&& token) {
  return asio::async_initiate<Token, void(Error)>(
      [this, wake](auto handler, Packet p) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        Waiter<PushHandler> me{PushHandler(std::move(handler)), ex};
        // The type-erased handler forwards cancellation through a slot of its own.
        auto slot = asio::get_associated_cancellation_slot(me.h);
        std::unique_lock lk(mu_);
        if (closed_) {
          lk.unlock();
          complete(std::move(me), ErrClosed);
          return;
        }
        if (!popWaiters_.empty()) {
          auto w = std::move(popWaiters_.front().w);
          popWaiters_.pop_front();
          lk.unlock();
          complete(std::move(w), Result<Packet>(std::move(p)));
          // Both sides finish at once, since the packet never occupies a place in the deque.
          complete(std::move(me), Error());
          return;
        }
        if (q_.size() < capacity_) {
          q_.push_back(std::move(p));
          lk.unlock();
          if (wake) items_.notify_one();
          complete(std::move(me), Error());
          return;
        }
        uint64_t id = ++nextId_;
        if (slot.is_connected()) {
          slot.assign([this, id](asio::cancellation_type) {
            std::unique_lock lk(mu_);
            for (auto it = pushWaiters_.begin(); it != pushWaiters_.end(); ++it) {
              if (it->id != id) continue;
              auto w = std::move(it->w);
              pushWaiters_.erase(it);
              lk.unlock();
              complete(std::move(w), ErrCanceled);
              return;
            }
          });
        }
        // Until refillLocked moves it in, the packet lives in this entry: size() does not count
        // it, and a cancellation drops it with the entry.
        pushWaiters_.push_back(PushWaiter{id, std::move(p), std::move(me)});
      },
      token, std::move(p));
}

// A packet that is already there, or room that is already free, is taken inside the coroutine
// itself: a round through the scheduler per packet costs more than the packet's whole
// journey. After kInlineRun such turns in a row the operation goes through the scheduler
// once, so a queue that a thread keeps full cannot hold the executor.
asio::awaitable<Result<Packet>> PacketQueue::asyncPop() {
  {
    std::vector<Waiter<PushHandler>> done;
    std::unique_lock lk(mu_);
    // The counter belongs to the queue, not to one coroutine. Sixteen takes in a row run inline;
    // the seventeenth finds 16, resets the counter and goes through asyncPopImpl, which posts its
    // completion.
    if (!closed_ && !q_.empty() && inlinePops_ < kInlineRun) {
      ++inlinePops_;
      Result<Packet> r(std::move(q_.front()));
      q_.pop_front();
      refillLocked(done);
      lk.unlock();
      for (auto& w : done) complete(std::move(w), Error());
      co_return r;
    }
    inlinePops_ = 0;
  }
  // The scope above has released mu_, which asyncPopImpl locks again; it checks the state afresh,
  // as it may have changed in between.
  co_return co_await asyncPopImpl(asio::use_awaitable);
}

asio::awaitable<Error> PacketQueue::asyncPush(Packet p, bool wakeThreads) {
  {
    std::unique_lock lk(mu_);
    // With a parked taker the packet must be handed over, as merely queuing it would leave that
    // coroutine asleep. With parked pushers it must not jump ahead of theirs.
    if (!closed_ && popWaiters_.empty() && pushWaiters_.empty() && q_.size() < capacity_ &&
        inlinePushes_ < kInlineRun) {
      ++inlinePushes_;
      q_.push_back(std::move(p));
      lk.unlock();
      if (wakeThreads) items_.notify_one();
      co_return Error();
    }
    inlinePushes_ = 0;
  }
  co_return co_await asyncPushImpl(std::move(p), wakeThreads, asio::use_awaitable);
}

void PacketQueue::close() {
  std::list<PopWaiter> pops;
  std::list<PushWaiter> pushes;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Swapping the lists out under the lock leaves nothing for a concurrent cancellation to find,
    // so no waiter is completed twice.
    pops.swap(popWaiters_);
    pushes.swap(pushWaiters_);
  }
  items_.notify_all();
  for (auto& w : pops) complete(std::move(w.w), Result<Packet>(ErrClosed));
  for (auto& w : pushes) complete(std::move(w.w), ErrClosed);
}

bool PacketQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t PacketQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace nv
