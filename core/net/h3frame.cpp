/*
 * Cuts an HTTP/3 byte stream into frames and builds frames from values, with no I/O of its own.
 * Bytes given to feed join a buffer, parse moves what is complete into a ready queue, and next
 * takes from its front, so a caller feeds and then drains. The payload parsers work on what the
 * reader has already delimited, while the writers build the payload first because its length goes
 * in front of it.
 */
#include "core/net/h3frame.hpp"

#include <algorithm>

#include "core/net/varint.hpp"

namespace nv::net::h3 {

bool FrameReader::feed(std::span<const uint8_t> bytes) {
  if (failed_) return false;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  parse();
  return !failed_;
}

std::optional<Frame> FrameReader::next() {
  if (ready_.empty()) return std::nullopt;
  Frame f = std::move(ready_.front());
  ready_.pop_front();
  return f;
}

void FrameReader::parse() {
  size_t pos = 0;
  while (!failed_ && pos < buf_.size()) {
    std::span<const uint8_t> rest(buf_.data() + pos, buf_.size() - pos);
    if (inData_) {
      // The minimum is taken in 64 bits, so a declared length is not narrowed before the
      // comparison. With dataLeft_ at 3 and one byte at hand, n is 1 and two bytes stay owed to
      // later feeds.
      size_t n = static_cast<size_t>(std::min<uint64_t>(dataLeft_, rest.size()));
      if (n) ready_.push_back(Frame{kFrameData, {rest.begin(), rest.begin() + n}});
      pos += n;
      dataLeft_ -= n;
      if (dataLeft_ == 0) inData_ = false;
      continue;
    }
    auto type = readVarint(rest);
    // Stopping here leaves pos at the start of the frame, so a half-arrived header stays in buf_
    // and is read again from its type on the next feed.
    if (!type) break;
    auto len = readVarint(rest.subspan(type->length));
    if (!len) break;
    size_t hdr = type->length + len->length;
    // HTTP/2 frame types reserved in HTTP/3 are connection errors.
    if (type->value == 0x02 || type->value == 0x06 || type->value == 0x08 || type->value == 0x09) {
      failed_ = true;
      break;
    }
    if (type->value == kFrameData) {
      pos += hdr;
      inData_ = len->value > 0;
      dataLeft_ = len->value;
      continue;
    }
    if (len->value > max_) {
      failed_ = true;
      break;
    }
    if (rest.size() < hdr + len->value) break;
    ready_.push_back(Frame{type->value, {rest.begin() + hdr, rest.begin() + hdr + len->value}});
    pos += hdr + len->value;
  }
  // One erase after the loop shifts the buffer once per feed, not once per frame.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::optional<Settings> parseSettings(std::span<const uint8_t> payload) {
  Settings out;
  while (!payload.empty()) {
    auto id = readVarint(payload);
    if (!id) return std::nullopt;
    payload = payload.subspan(id->length);
    auto v = readVarint(payload);
    if (!v) return std::nullopt;
    payload = payload.subspan(v->length);
    if (id->value >= 0x02 && id->value <= 0x05) return std::nullopt;
    for (auto& [k, _] : out) {
      if (k == id->value) return std::nullopt;
    }
    out.emplace_back(id->value, v->value);
  }
  return out;
}

std::optional<uint64_t> settingValue(const Settings& s, uint64_t id) {
  for (auto& [k, v] : s) {
    if (k == id) return v;
  }
  return std::nullopt;
}

std::vector<uint8_t> writeFrameHeader(uint64_t type, uint64_t length) {
  std::vector<uint8_t> out;
  appendVarint(out, type);
  appendVarint(out, length);
  return out;
}

std::vector<uint8_t> writeFrame(uint64_t type, std::span<const uint8_t> payload) {
  auto out = writeFrameHeader(type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> writeSettings(const Settings& s) {
  std::vector<uint8_t> p;
  for (auto& [k, v] : s) {
    appendVarint(p, k);
    appendVarint(p, v);
  }
  return writeFrame(kFrameSettings, p);
}

std::vector<uint8_t> writeGoaway(uint64_t id) {
  std::vector<uint8_t> p;
  appendVarint(p, id);
  return writeFrame(kFrameGoaway, p);
}

std::optional<uint64_t> parseGoaway(std::span<const uint8_t> payload) {
  auto v = readVarint(payload);
  // The bytes 04 00 give a varint of length 1 in a payload of 2, so they are refused.
  if (!v || v->length != payload.size()) return std::nullopt;
  return v->value;
}

}  // namespace nv::net::h3
