// A bounded queue of packets shared between plain threads and coroutines: threads offer
// without waiting or take while blocking; coroutines wait for a packet or for room. Closing
// wakes every waiter with the closed outcome.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"

namespace nv {

using Packet = std::vector<uint8_t>;

class PacketQueue {
 public:
  enum class Offer { queued, full, closed };

  explicit PacketQueue(size_t capacity) : capacity_(capacity) {}
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;
  ~PacketQueue();

  // Never waits: a full queue refuses the packet.
  Offer tryPush(Packet p) { return offer(p); }
  // The same, moving p in only when it is queued: a refused packet stays with the caller.
  Offer offer(Packet& p);
  // Blocks the calling thread until a packet arrives; ErrClosed once the queue is closed.
  Result<Packet> pop();
  // Waits in a coroutine for a packet; ErrClosed once closed, ErrCanceled when the
  // operation is cancelled. A queued packet is mostly taken without suspending.
  boost::asio::awaitable<Result<Packet>> asyncPop();
  // Waits in a coroutine for room; ErrClosed once closed. Free room is mostly taken
  // without suspending. With wakeThreads false a thread waiting in pop() is not woken: the
  // caller calls wakeThreads() itself, once for many packets.
  boost::asio::awaitable<Error> asyncPush(Packet p, bool wakeThreads = true);
  void wakeThreads() { items_.notify_all(); }

  void close();
  bool closed() const;
  size_t size() const;

 private:
  using PopHandler = boost::asio::any_completion_handler<void(Result<Packet>)>;
  using PushHandler = boost::asio::any_completion_handler<void(Error)>;
  // A waiting coroutine's handler with the executor it resumes on.
  template <class H>
  struct Waiter {
    H h;
    boost::asio::any_io_executor ex;
  };
  struct PopWaiter {
    uint64_t id;
    Waiter<PopHandler> w;
  };
  struct PushWaiter {
    uint64_t id;
    Packet p;
    Waiter<PushHandler> w;
  };

  template <class Token>
  auto asyncPopImpl(Token&& token);
  template <class Token>
  auto asyncPushImpl(Packet p, bool wake, Token&& token);
  // With mu_ held: moves a waiting pusher's packet in once there is room.
  void refillLocked(std::vector<Waiter<PushHandler>>& done);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable items_;
  std::deque<Packet> q_;
  std::list<PopWaiter> popWaiters_;
  std::list<PushWaiter> pushWaiters_;
  uint64_t nextId_ = 0;
  bool closed_ = false;
  // Coroutine operations completed in a row without the scheduler.
  static constexpr int kInlineRun = 16;
  int inlinePops_ = 0;
  int inlinePushes_ = 0;
};

}  // namespace nv
