// The stream tunnel's framing: each IP packet preceded by its length as 16 bits big-endian.
// Sans-I/O: bytes in, whole packets or an error out.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/packet_queue.hpp"

namespace nv::tunnel {

inline constexpr size_t kMaxPacket = 65535;
inline constexpr size_t kMinPacket = 20;

// Appends one frame for packet to out.
void appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> packet);

// Whole frames are cut out of the bytes as they are fed, each packet copied once; only a
// frame that the bytes end inside is held until the rest comes.
class FrameDecoder {
 public:
  enum class Status { packet, more, invalid };

  void feed(std::span<const uint8_t> bytes);
  // The next whole packet; `invalid` is sticky (ErrPacket) once the packets before the
  // refused frame are taken.
  Status next(Packet& out);
  // Bytes held that do not yet make a packet.
  size_t buffered() const { return partial_.size(); }
  // Whether the bytes held end exactly on a frame boundary.
  bool atBoundary() const { return partial_.empty(); }

 private:
  // Takes a whole frame's packet, or refuses it.
  bool accept(std::span<const uint8_t> body);

  std::deque<Packet> ready_;
  std::vector<uint8_t> partial_;
  bool failed_ = false;
};

}  // namespace nv::tunnel
