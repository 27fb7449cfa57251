/*
 * Turns packets into length-prefixed frames and cuts them back out of a byte stream that may be
 * split anywhere. feed reads whole frames straight from the caller's bytes and falls back to
 * partial_ for a frame that crosses chunks; both paths go through accept, which queues the packet
 * in ready_ or sets failed_. next drains ready_ before it reports the failure, and once failed_ is
 * set feed ignores further bytes.
 */
#include "core/internal/tunnel/framing.hpp"

#include <algorithm>
#include <cstring>

#include "core/internal/packet/packet.hpp"

namespace nv::tunnel {

void appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> p) {
  size_t at = out.size();
  out.resize(at + 2 + p.size());
  out[at] = static_cast<uint8_t>(p.size() >> 8);
  out[at + 1] = static_cast<uint8_t>(p.size());
  if (!p.empty()) std::memcpy(out.data() + at + 2, p.data(), p.size());
}

bool FrameDecoder::accept(std::span<const uint8_t> body) {
  if (!packet::Valid(body)) return failed_ = true, false;
  ready_.emplace_back(body.begin(), body.end());
  return true;
}

namespace {
void appendBytes(std::vector<uint8_t>& to, std::span<const uint8_t> from) {
  size_t at = to.size();
  to.resize(at + from.size());
  if (!from.empty()) std::memcpy(to.data() + at, from.data(), from.size());
}
}  // namespace

void FrameDecoder::feed(std::span<const uint8_t> bytes) {
  while (!failed_ && !bytes.empty()) {
    if (!partial_.empty() || bytes.size() < 2) {
      // A frame begun in an earlier chunk (or one whose length is cut in two).
      size_t take = partial_.size() < 2 ? std::min(2 - partial_.size(), bytes.size()) : 0;
      appendBytes(partial_, bytes.first(take));
      bytes = bytes.subspan(take);
      if (partial_.size() < 2) return;
      // Bytes 0x01 0x02 give 1 * 256 + 2 = 258. The length is checked before the body is waited
      // for, so a frame announcing 19 bytes fails on its prefix alone.
      size_t len = static_cast<size_t>(partial_[0] << 8 | partial_[1]);
      if (len < kMinPacket) return void(failed_ = true);
      take = std::min(2 + len - partial_.size(), bytes.size());
      appendBytes(partial_, bytes.first(take));
      bytes = bytes.subspan(take);
      if (partial_.size() < 2 + len) return;
      if (!accept({partial_.data() + 2, len})) return;
      partial_.clear();
      continue;
    }
    size_t len = static_cast<size_t>(bytes[0] << 8 | bytes[1]);
    if (len < kMinPacket) return void(failed_ = true);
    if (bytes.size() < 2 + len) {
      appendBytes(partial_, bytes);
      return;
    }
    if (!accept(bytes.subspan(2, len))) return;
    bytes = bytes.subspan(2 + len);
  }
}

FrameDecoder::Status FrameDecoder::next(Packet& out) {
  if (!ready_.empty()) {
    out = std::move(ready_.front());
    ready_.pop_front();
    return Status::packet;
  }
  return failed_ ? Status::invalid : Status::more;
}

}  // namespace nv::tunnel
