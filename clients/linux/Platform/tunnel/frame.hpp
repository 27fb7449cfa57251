// Length-framed messages on the tunnel host's socket: a 4-byte big-endian length, then that
// many bytes. The reader takes bytes as they arrive and hands out whole frames; a frame that
// announces more than the limit breaks the stream, and the connection must be closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nv::platform::frame {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t headerBytes = 4;

class Reader {
 public:
  explicit Reader(size_t limit) : limit_(limit) {}

  // Takes the next bytes of the stream; false once the stream is broken.
  bool feed(std::span<const uint8_t> data);
  // The next whole frame, in stream order; frames before a bad header still come out.
  std::optional<Bytes> next();
  // A header announced more than the limit.
  bool broken() const { return broken_; }
  // Bytes taken but not yet handed out, headers included.
  size_t pending() const { return buf_.size() - at_; }

 private:
  void check();

  size_t limit_;
  Bytes buf_;
  size_t at_ = 0;       // the first byte not handed out
  size_t scanned_ = 0;  // the first header not yet checked
  bool broken_ = false;
};

// The header and the body; a body above the limit gives none.
std::optional<Bytes> encode(std::span<const uint8_t> body, size_t limit);

}  // namespace nv::platform::frame
