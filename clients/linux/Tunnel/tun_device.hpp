// The host's TUN device: plain IP packets, no packet information header. Reads and writes go
// through packet batches, so that a device with offloads (a virtio-net header, segmentation
// and coalesced writes) can later hand over many packets per system call behind the same
// calls; without them a batch is as many packets as are waiting, one read or write each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nv::tunnel {

// Packets in one buffer, each at a fixed stride.
class PacketBatch {
 public:
  PacketBatch(size_t capacity, size_t packetBytes) : buf_(capacity * packetBytes), lens_(capacity), stride_(packetBytes) {}
  size_t capacity() const { return lens_.size(); }
  size_t size() const { return count_; }
  std::span<const uint8_t> packet(size_t i) const { return {buf_.data() + i * stride_, lens_[i]}; }
  // The room for the next packet; commit() takes its length.
  std::span<uint8_t> room() { return {buf_.data() + count_ * stride_, stride_}; }
  void commit(size_t len) { lens_[count_++] = len; }
  void clear() { count_ = 0; }

 private:
  std::vector<uint8_t> buf_;
  std::vector<size_t> lens_;
  size_t stride_;
  size_t count_ = 0;
};

class TunDevice {
 public:
  // A new non-persistent device (it goes with the descriptor) named after the pattern, as
  // "nvtun%d". Non-blocking. Throws std::system_error.
  explicit TunDevice(const std::string& pattern);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

  // Reads the packets that are waiting, up to the batch's room; false when the device failed.
  bool read(PacketBatch& batch);
  // Writes one packet; false when the kernel refused it (the packet is then lost).
  bool write(std::span<const uint8_t> packet);
  // Waits until a packet is waiting or wake becomes readable; false for wake or an error.
  bool waitReadable(int wake);

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace nv::tunnel
