#include "core/internal/tunnel/framing.hpp"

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

void FrameDecoder::feed(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

FrameDecoder::Status FrameDecoder::next(Packet& out) {
  if (failed_) return Status::invalid;
  size_t avail = buf_.size() - pos_;
  if (avail < 2) return Status::more;
  size_t len = static_cast<size_t>(buf_[pos_] << 8 | buf_[pos_ + 1]);
  if (len < kMinPacket) {
    failed_ = true;
    return Status::invalid;
  }
  if (avail < 2 + len) return Status::more;
  std::span<const uint8_t> body(buf_.data() + pos_ + 2, len);
  if (!packet::Addresses(body).valid) {
    failed_ = true;
    return Status::invalid;
  }
  out.assign(body.begin(), body.end());
  pos_ += 2 + len;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return Status::packet;
}

}  // namespace nv::tunnel
