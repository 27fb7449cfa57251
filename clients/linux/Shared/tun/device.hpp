// A TUN device of ours: plain IP packets on both sides of the interface below, with the kernel's
// TCP offloads behind it (a virtio-net header on every frame, checksum and segmentation
// offload), so that one read may bring a 64 KiB TCP segment (cut here into MTU-sized packets)
// and one write may carry many segments of one flow (cut by the kernel).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clients/linux/Shared/tun/offload.hpp"

namespace nv::tun {

struct DeviceOptions {
  bool offload = true;      // IFF_VNET_HDR with checksum and TCP segmentation offload
  bool nonBlocking = true;  // reads return at once when nothing waits
  // The transmit queue towards our reads (txqueuelen); 0 leaves the kernel's. With offloads a
  // queued entry may be a whole 64 KiB segment.
  unsigned queueLength = 0;
};

class TunDevice {
 public:
  // A new non-persistent device (it goes with the descriptor) in the calling thread's network
  // namespace, named as given ("nvtun%d" takes the first free number). Throws std::system_error.
  explicit TunDevice(const std::string& name, DeviceOptions options = {});
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  bool offloads() const { return offload_; }

  // Reads what is waiting, at most maxReads frames, and appends their packets (segments cut
  // to size, checksums complete); false when the device failed. Frames that cannot be
  // understood are dropped and counted.
  bool read(PacketBuffer& packets, size_t maxReads = 16);
  // Writes packets in order (per flow); with offloads, TCP segments of one flow that
  // continue each other go in one frame. False when the device failed; a packet the kernel
  // refuses is lost and counted.
  bool write(std::span<const std::span<const uint8_t>> packets);
  bool write(std::span<const uint8_t> packet);
  // Waits until something can be read or wake becomes readable; false for wake or an error.
  bool waitReadable(int wake);

  // What went through, for tests and benchmarks (any thread may read them).
  struct Stats {
    uint64_t framesIn, packetsIn;    // reads, and the packets they carried
    uint64_t framesOut, packetsOut;  // writes, and the packets they carried
    uint64_t refused, undecoded;     // packets the kernel refused; frames not understood
  };
  Stats stats() const;

 private:
  enum class Sent { written, failed, full, refused };
  // One frame from its pieces, retried while the device is busy: written, the device failed,
  // still full after the retries, or refused by the kernel.
  Sent send(const iovec* pieces, int count);
  // One frame; false only when the device failed.
  bool writeFrame(std::span<const uint8_t> frame, bool joined);

  int fd_ = -1;
  std::string name_;
  bool offload_ = false;
  std::vector<uint8_t> frame_;
  Coalescer coalescer_;
  PacketBuffer frames_, retry_;
  std::atomic<uint64_t> framesIn_{0}, packetsIn_{0}, framesOut_{0}, packetsOut_{0}, refused_{0}, undecoded_{0};
};

}  // namespace nv::tun
