#include "clients/linux/Shared/tun/writer.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace nv::tun {

void Doorbell::wait() {
  while (asleep_.load(std::memory_order_acquire))
    ::syscall(SYS_futex, &asleep_, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
}

void Doorbell::wake() {
  rings_.fetch_add(1, std::memory_order_relaxed);
  ::syscall(SYS_futex, &asleep_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

PacketRing::PacketRing(size_t slotBytes, size_t slots)
    : slotBytes_(std::max<size_t>(slotBytes, 1)), lens_(std::max<size_t>(slots, 2)) {
  bytes_.resize(lens_.size() * slotBytes_);
}

std::span<uint8_t> PacketRing::room() {
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  auto free = [&] { return t - head_.load(std::memory_order_seq_cst) < lens_.size() || closed_.load(); };
  while (!free()) producer_.sleepUnless(free);
  if (closed_.load()) return {};
  return {slot(t), slotBytes_};
}

void PacketRing::commit(size_t length) {
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  lens_[t % lens_.size()] = std::min(length, slotBytes_);
  tail_.store(t + 1, std::memory_order_seq_cst);
  consumer_.ring();
}

void PacketRing::take(std::vector<std::span<const uint8_t>>& out) {
  out.clear();
  const uint64_t h = head_.load(std::memory_order_relaxed), t = tail_.load(std::memory_order_acquire);
  for (uint64_t i = h; i != t; ++i) out.emplace_back(slot(i), lens_[i % lens_.size()]);
}

void PacketRing::release(size_t count) {
  head_.store(head_.load(std::memory_order_relaxed) + count, std::memory_order_seq_cst);
  producer_.ring();
}

void PacketRing::close() {
  closed_.store(true);
  producer_.ring();
  consumer_.ring();
}

TunFeed::TunFeed(TunDevice& device, size_t slotBytes, Source source, const std::string& threadName, size_t slots)
    : device_(device), source_(std::move(source)), ring_(slotBytes, slots) {
  batch_.reserve(slots);
  a_ = std::thread([this, threadName] { run(threadName); });
  b_ = std::thread([this, threadName] { run(threadName); });
}

TunFeed::~TunFeed() {
  a_.join();
  b_.join();
}

void TunFeed::run(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // A packet the source had at once may have others behind it: the other thread reads on while
  // this one writes. One the source had to wait for is alone: written before anything else,
  // without a second thread in its way.
  constexpr auto kAtOnce = std::chrono::microseconds(20);
  std::unique_lock lk(readMu_);
  for (;;) {
    if (ended_.load()) return;
    auto room = ring_.room();
    auto asked = std::chrono::steady_clock::now();
    int32_t n = room.empty() ? -1 : source_(room);
    if (n < 0) {
      ended_.store(true);
      ring_.close();
      return;
    }
    bool atOnce = std::chrono::steady_clock::now() - asked < kAtOnce;
    ring_.commit(size_t(n));
    if (!atOnce) {
      drain();
      continue;
    }
    lk.unlock();
    drain();
    lk.lock();
  }
}

void TunFeed::drain() {
  // The thread that finds nobody writing writes; one that finds a writer leaves its packet to
  // it: the writer looks at the ring again after it stops writing.
  while (!writing_.exchange(true, std::memory_order_seq_cst)) {
    ring_.take(batch_);
    if (!batch_.empty()) {
      // A device that is gone loses the packets; the source runs on until it ends.
      device_.write(batch_);
      packets_.fetch_add(batch_.size(), std::memory_order_relaxed);
      writes_.fetch_add(1, std::memory_order_relaxed);
      ring_.release(batch_.size());
    }
    writing_.store(false, std::memory_order_seq_cst);
    if (ring_.empty()) return;
  }
}

TunWriter::TunWriter(TunDevice& device, size_t slotBytes, const std::string& threadName, size_t slots)
    : device_(device), ring_(slotBytes, slots) {
  thread_ = std::thread([this, threadName] { run(threadName); });
}

TunWriter::~TunWriter() {
  stop();
  if (thread_.joinable()) thread_.join();
}

bool TunWriter::push(std::span<const uint8_t> packet) {
  if (stopping_.load()) return false;
  std::lock_guard lk(pushMu_);
  if (packet.size() > ring_.slotBytes()) return device_.write(packet);  // no slot for it
  auto r = ring_.room();
  if (r.empty()) return false;
  std::memcpy(r.data(), packet.data(), packet.size());
  ring_.commit(packet.size());
  return true;
}

void TunWriter::stop() {
  stopping_.store(true);
  ring_.consumer().ring();
}

void TunWriter::run(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::vector<std::span<const uint8_t>> batch;
  for (;;) {
    auto waiting = [&] { return !ring_.empty() || stopping_.load(); };
    while (!waiting()) ring_.consumer().sleepUnless(waiting);
    ring_.take(batch);
    if (batch.empty()) break;  // stopped with nothing left
    bool ok = device_.write(batch);
    packets_.fetch_add(batch.size(), std::memory_order_relaxed);
    writes_.fetch_add(1, std::memory_order_relaxed);
    ring_.release(batch.size());
    if (!ok) break;
  }
  stopping_.store(true);
  ring_.close();
}

}  // namespace nv::tun
