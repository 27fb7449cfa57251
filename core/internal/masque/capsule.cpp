#include "core/internal/masque/capsule.hpp"

#include <algorithm>
#include <array>

#include "core/net/varint.hpp"

namespace nv::masque {

using net::readVarint;

void CapsuleParser::feed(std::span<const uint8_t> bytes) {
  if (tooLarge_) return;
  if (skipping_) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(skipLeft_, bytes.size()));
    skipLeft_ -= n;
    bytes = bytes.subspan(n);
    if (skipLeft_ == 0) skipping_ = false;
    if (skipping_) return;
  }
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

CapsuleParser::Status CapsuleParser::next(Capsule& out) {
  for (;;) {
    if (tooLarge_) return Status::tooLarge;
    if (skipping_) return Status::needMore;
    std::span<const uint8_t> rest(buf_.data() + pos_, buf_.size() - pos_);
    auto type = readVarint(rest);
    if (!type) break;
    auto len = readVarint(rest.subspan(type->length));
    if (!len) break;
    if (len->value > kCapsulePayloadLimit) {
      tooLarge_ = true;
      buf_.clear();
      pos_ = 0;
      return Status::tooLarge;
    }
    size_t hdr = type->length + len->length;
    bool keep = type->value == kAddressAssign || type->value == kAddressRequest ||
                type->value == kRouteAdvertisement;
    if (keep) {
      if (rest.size() < hdr + len->value) break;
      out.type = type->value;
      out.payload.assign(rest.begin() + hdr, rest.begin() + hdr + len->value);
      pos_ += hdr + len->value;
      return Status::capsule;
    }
    // Skipped type: drop what is here, skip the remainder as it arrives.
    size_t have = std::min<size_t>(rest.size() - hdr, len->value);
    pos_ += hdr + have;
    if (have < len->value) {
      skipping_ = true;
      skipLeft_ = len->value - have;
      buf_.clear();
      pos_ = 0;
    }
    out.type = type->value;
    out.payload.clear();
    return Status::capsule;
  }
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return Status::needMore;
}

std::vector<uint8_t> writeCapsule(uint64_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  net::appendVarint(out, type);
  net::appendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<AssignedAddress> parseAddress(std::span<const uint8_t> b,
                                            std::span<const uint8_t>* rest) {
  auto id = readVarint(b);
  if (!id) return std::nullopt;
  b = b.subspan(id->length);
  if (b.empty()) return std::nullopt;
  uint8_t version = b[0];
  size_t alen = version == 4 ? 4 : version == 6 ? 16 : 0;
  if (alen == 0 || b.size() < 1 + alen + 1) return std::nullopt;
  AssignedAddress a;
  a.requestId = id->value;
  if (alen == 4) {
    a.addr = IPAddr::v4(std::array<uint8_t, 4>{b[1], b[2], b[3], b[4]});
  } else {
    std::array<uint8_t, 16> raw{};
    std::copy(b.begin() + 1, b.begin() + 17, raw.begin());
    a.addr = IPAddr::v6(raw);
  }
  a.prefixLen = b[1 + alen];
  if (a.prefixLen > a.addr.bitLen()) return std::nullopt;
  if (Prefix(a.addr, a.prefixLen).masked().addr() != a.addr) return std::nullopt;
  if (rest) *rest = b.subspan(1 + alen + 1);
  return a;
}

namespace {
void appendIP(std::vector<uint8_t>& out, const IPAddr& a) {
  if (a.is4()) {
    auto b = a.bytes4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto& b = a.bytes16();
    out.insert(out.end(), b.begin(), b.end());
  }
}
}  // namespace

void appendAddress(std::vector<uint8_t>& out, const AssignedAddress& a) {
  net::appendVarint(out, a.requestId);
  out.push_back(a.addr.is4() ? 4 : 6);
  appendIP(out, a.addr);
  out.push_back(static_cast<uint8_t>(a.prefixLen));
}

void appendRange(std::vector<uint8_t>& out, const AddressRange& r) {
  out.push_back(r.start.is4() ? 4 : 6);
  appendIP(out, r.start);
  appendIP(out, r.end);
  out.push_back(r.protocol);
}

}  // namespace nv::masque
