// The stream tunnel's framing: each IP packet preceded by its length as 16 bits big-endian.
// Sans-I/O: bytes in, whole packets or an error out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/packet_queue.hpp"

namespace nv::tunnel {

inline constexpr size_t kMaxPacket = 65535;
inline constexpr size_t kMinPacket = 20;

// Appends one frame for packet to out.
void appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> packet);

class FrameDecoder {
 public:
  enum class Status { packet, more, invalid };

  void feed(std::span<const uint8_t> bytes);
  // The next whole packet; `invalid` is sticky (ErrPacket) once a frame is refused.
  Status next(Packet& out);
  // Bytes held that do not yet make a packet.
  size_t buffered() const { return buf_.size() - pos_; }
  // Whether the bytes held end exactly on a frame boundary.
  bool atBoundary() const { return buffered() == 0; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace nv::tunnel
