#include "clients/linux/Platform/tunnel/frame.hpp"

namespace nv::platform::frame {

namespace {

uint32_t lengthAt(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

bool Reader::feed(std::span<const uint8_t> data) {
  if (broken_) return false;
  // Bytes handed out are dropped before the buffer grows, so it holds little more than one
  // partial frame and what arrived with it.
  if (at_ > 0 && (at_ == buf_.size() || at_ >= buf_.size() / 2)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    scanned_ -= at_;
    at_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  check();
  return !broken_;
}

void Reader::check() {
  // Each header is checked as soon as it is whole, so a bad length breaks the stream when it
  // arrives rather than once the frames before it are taken.
  while (!broken_ && buf_.size() - scanned_ >= headerBytes) {
    uint32_t len = lengthAt(buf_.data() + scanned_);
    if (len > limit_) {
      broken_ = true;
      break;
    }
    if (buf_.size() - scanned_ - headerBytes < len) break;
    scanned_ += headerBytes + len;
  }
}

std::optional<Bytes> Reader::next() {
  // Only frames whose header passed the check come out.
  if (scanned_ - at_ < headerBytes) return std::nullopt;
  uint32_t len = lengthAt(buf_.data() + at_);
  if (scanned_ - at_ - headerBytes < len) return std::nullopt;
  auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(at_ + headerBytes);
  Bytes out(begin, begin + len);
  at_ += headerBytes + len;
  return out;
}

std::optional<Bytes> encode(std::span<const uint8_t> body, size_t limit) {
  if (body.size() > limit || body.size() > UINT32_MAX) return std::nullopt;
  uint32_t len = uint32_t(body.size());
  Bytes out;
  out.reserve(headerBytes + body.size());
  out.push_back(uint8_t(len >> 24));
  out.push_back(uint8_t(len >> 16));
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace nv::platform::frame
