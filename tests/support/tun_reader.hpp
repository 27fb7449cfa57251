// Test aid: a thread of a rig's own that reads a TUN device and hands each read's packets on,
// until the rig asks it to end.
#pragma once

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clients/linux/Shared/tun/device.hpp"

namespace nv::testing {

class TunReader {
 public:
  // `each` gets the packets of one read; false from it ends the thread.
  TunReader(tun::TunDevice& device, std::string name, std::function<bool(tun::PacketBuffer&)> each)
      : device_(device), each_(std::move(each)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this, name = std::move(name)] {
      pthread_setname_np(pthread_self(), name.c_str());
      loop();
    });
  }
  ~TunReader() {
    signal();
    if (thread_.joinable()) thread_.join();
    if (stop_ >= 0) ::close(stop_);
  }
  TunReader(const TunReader&) = delete;
  TunReader& operator=(const TunReader&) = delete;

  // Asks the thread to end; the destructor waits for it.
  void signal() {
    uint64_t one = 1;
    if (stop_ >= 0 && ::write(stop_, &one, sizeof one) < 0) {
    }
  }

  // Copies of a read's packets, as an exit server's inject takes them.
  static std::vector<std::vector<uint8_t>> copies(const tun::PacketBuffer& packets) {
    std::vector<std::vector<uint8_t>> batch;
    batch.reserve(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) batch.emplace_back(packets[i].begin(), packets[i].end());
    return batch;
  }

 private:
  void loop() {
    tun::PacketBuffer packets;
    for (;;) {
      packets.clear();
      if (!device_.read(packets)) return;
      if (packets.empty()) {
        if (!device_.waitReadable(stop_)) return;
        continue;
      }
      if (!each_(packets)) return;
    }
  }

  tun::TunDevice& device_;
  std::function<bool(tun::PacketBuffer&)> each_;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace nv::testing
