// TCP offload of a TUN device opened with IFF_VNET_HDR, done in user space: every frame on the
// device is a virtio-net header followed by one IP packet. Frames the kernel hands over may be
// segmentation frames (one TCP segment of up to 64 KiB with the size to cut it at) or packets
// whose checksum is left to us; frames we hand to the kernel may join the TCP segments of one
// flow that continue each other, for the kernel to cut. Pure code over bytes: no I/O.
//
// Not supported: UDP segmentation (never enabled on our devices), IPv6 extension headers in
// frames we join, IPv4 options in frames we join.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace nv::tun {

inline constexpr size_t kVnetHeaderBytes = 10;
// The largest IP packet, and the largest frame.
inline constexpr size_t kMaxPacket = 65535;
inline constexpr size_t kMaxFrame = kVnetHeaderBytes + kMaxPacket;

struct VnetHeader {
  static constexpr uint8_t kNeedsChecksum = 1;
  static constexpr uint8_t kDataValid = 2;
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTCPv4 = 1;
  static constexpr uint8_t kGsoUDP = 3;
  static constexpr uint8_t kGsoTCPv6 = 4;
  static constexpr uint8_t kGsoECN = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t headerLength = 0;  // the IP and TCP headers of a segmentation frame
  uint16_t gsoSize = 0;       // payload bytes per segment
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;

  // The device's byte order is the host's (little-endian here, as the kernel's default).
  static VnetHeader read(std::span<const uint8_t, kVnetHeaderBytes> in);
  void write(std::span<uint8_t, kVnetHeaderBytes> out) const;
};

// Packets (or frames) back to back in one buffer that keeps its capacity across clear().
// A view from operator[] lasts until the next append.
class PacketBuffer {
 public:
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::span<const uint8_t> operator[](size_t i) const {
    return {bytes_.data() + spans_[i].first, spans_[i].second};
  }
  // Room for one more entry of exactly n bytes.
  std::span<uint8_t> append(size_t n);
  // Drops the last entry (one that turned out unusable), or keeps only its first n bytes.
  void dropLast();
  void shrinkLast(size_t n);
  void clear() {
    used_ = 0;
    spans_.clear();
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// Appends the IP packets of one frame read from the device to out, each with complete
// checksums: a segmentation frame becomes segments of at most gsoSize payload bytes, as the
// kernel would have cut them. False for a frame that is not understood; nothing is appended.
bool splitFrame(std::span<const uint8_t> frame, PacketBuffer& out);

// Frames for the kernel, for packets in the order given: TCP segments of one flow that
// continue each other (next sequence number, equal headers, equal payload size but for the
// last, valid checksums, no flags beyond ACK and a final PSH) join one segmentation frame;
// every other packet gets a frame of its own with its bytes unchanged. The order of the
// packets of any one flow is kept. Scratch space is kept between calls.
class Coalescer {
 public:
  void coalesce(std::span<const std::span<const uint8_t>> packets, PacketBuffer& frames);

  // What it needs to know of one packet.
  struct Segment {
    bool tcp = false;       // TCP with readable ports: it belongs to a flow
    bool joinable = false;  // may be part of a segmentation frame
    bool v4 = false;
    size_t l4 = 0, hl = 0, payload = 0;
    uint32_t seq = 0;
    uint16_t id = 0;
    uint8_t flags = 0;
  };

 private:
  struct Item {
    size_t head, tail;  // packet indices, linked through next_
    size_t count;
    size_t payload;     // bytes after the headers, all segments
    bool open;
  };
  std::vector<Segment> segs_;
  std::vector<Item> items_;
  std::vector<size_t> next_;
  std::vector<size_t> open_;  // items that may still take segments
};

// The Internet checksum helpers the codec uses, for tests and other packet code.
// Ones'-complement sum of data in memory order (the caller folds and stores it as memory).
uint64_t checksumAdd(std::span<const uint8_t> data, uint64_t sum = 0);
uint16_t checksumFold(uint64_t sum);
// True when the TCP or UDP checksum of a plain IPv4 or IPv6 packet (no extension headers) is
// right; false too for packets that are neither.
bool transportChecksumValid(std::span<const uint8_t> packet);

}  // namespace nv::tun
