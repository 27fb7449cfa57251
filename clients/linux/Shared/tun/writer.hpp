// The writing side of a TUN device. Packets wait in a small ring while a write is in the
// kernel, and the next write takes all of them (one frame per TCP flow). Nothing ever waits
// for a batch to fill: whoever writes takes what is there, a lone packet alone. Each side is
// woken only when it sleeps.
//
// TunFeed: for a source that hands out one packet per call and waits for it (NVRead). Two
//   threads take turns: while one writes, the other waits in the source, and the thread that
//   gets a packet while nobody writes writes it at once, so a lone packet costs what one
//   thread reading and writing in turn would.
// TunWriter: for producers that push packets from threads of their own (an exit server's loop);
//   a thread of the writer's own writes them, so the producer never waits in the kernel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clients/linux/Shared/tun/device.hpp"

namespace nv::tun {

// A futex word that one side sleeps on and the other rings only when that side said it sleeps.
class Doorbell {
 public:
  // Sleeps unless ready() turns true after the sleep was announced.
  template <class Ready>
  void sleepUnless(Ready ready) {
    asleep_.store(1, std::memory_order_seq_cst);
    if (ready()) {
      asleep_.store(0, std::memory_order_relaxed);
      return;
    }
    wait();
  }
  // After making the other side's condition true.
  void ring() {
    if (asleep_.load(std::memory_order_seq_cst) && asleep_.exchange(0, std::memory_order_seq_cst)) wake();
  }
  uint64_t rings() const { return rings_.load(std::memory_order_relaxed); }

 private:
  void wait();
  void wake();
  std::atomic<uint32_t> asleep_{0};
  std::atomic<uint64_t> rings_{0};
};

// Slots of one size between one producer at a time and one consumer at a time.
class PacketRing {
 public:
  PacketRing(size_t slotBytes, size_t slots);
  size_t slotBytes() const { return slotBytes_; }

  // Producer: room for the next packet (waits while full; empty once closed), then its length.
  std::span<uint8_t> room();
  void commit(size_t length);
  // Consumer: the packets given and not yet released, oldest first; then release them.
  void take(std::vector<std::span<const uint8_t>>& out);
  void release(size_t count);
  bool empty() const { return head_.load(std::memory_order_seq_cst) == tail_.load(std::memory_order_seq_cst); }
  // Waiting producers return empty; nothing more is taken.
  void close();
  bool closed() const { return closed_.load(); }
  // Wakes the consumer of a ring whose producer tells it (TunWriter).
  Doorbell& consumer() { return consumer_; }

 private:
  uint8_t* slot(uint64_t i) { return bytes_.data() + (i % lens_.size()) * slotBytes_; }

  const size_t slotBytes_;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> lens_;
  alignas(64) std::atomic<uint64_t> head_{0};  // released by the consumer
  alignas(64) std::atomic<uint64_t> tail_{0};  // given by the producer
  alignas(64) Doorbell producer_, consumer_;
  std::atomic<bool> closed_{false};
};

class TunFeed {
 public:
  // The packet's length written into the buffer, or a negative value once the source ended.
  using Source = std::function<int32_t(std::span<uint8_t>)>;

  // Packets of up to slotBytes (the device's MTU); both threads carry the name given.
  TunFeed(TunDevice& device, size_t slotBytes, Source source, const std::string& threadName, size_t slots = 64);
  // Waits until the source has ended.
  ~TunFeed();
  TunFeed(const TunFeed&) = delete;
  TunFeed& operator=(const TunFeed&) = delete;

  uint64_t packets() const { return packets_.load(std::memory_order_relaxed); }
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }

 private:
  void run(const std::string& name);
  // Writes what the ring holds unless another thread is writing (which then sees it).
  void drain();

  TunDevice& device_;
  Source source_;
  PacketRing ring_;
  std::mutex readMu_;  // one thread in the source at a time, so the ring keeps its order
  alignas(64) std::atomic<bool> writing_{false};
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> packets_{0}, writes_{0};
  std::vector<std::span<const uint8_t>> batch_;  // the writer's
  std::thread a_, b_;
};

class TunWriter {
 public:
  // Packets of up to slotBytes (the device's MTU); the thread carries the name given.
  TunWriter(TunDevice& device, size_t slotBytes, const std::string& threadName, size_t slots = 64);
  ~TunWriter();
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // Any thread: a copy of the packet (one longer than a slot is written at once, in its
  // caller); false once stopped.
  bool push(std::span<const uint8_t> packet);
  // Ends the thread after what is already queued.
  void stop();

  uint64_t packets() const { return packets_.load(std::memory_order_relaxed); }
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }

 private:
  void run(const std::string& name);

  TunDevice& device_;
  PacketRing ring_;
  std::mutex pushMu_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> packets_{0}, writes_{0};
  std::thread thread_;
};

}  // namespace nv::tun
