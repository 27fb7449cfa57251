/*
 * Collects fragments into one buffer per datagram and hands the datagram over once its byte ranges
 * join into a single run from zero to the known end. `add` expires old entries first, then finds
 * or creates the entry, checks the fragment against it, makes room and copies. `bytes_` must equal
 * the summed buffer sizes of all entries, which is why removals go through `drop` or adjust it by
 * hand.
 */
#include "core/internal/netstack/reassembly.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace nv::netstack {

void Reassembler::drop(std::list<Partial>::iterator it) {
  bytes_ -= it->data.size();
  parts_.erase(it);
}

std::optional<Reassembled> Reassembler::add(const wire::IpPacket& f, Instant now) {
  expire(now);
  uint32_t start = f.fragOffset, end = start + uint32_t(f.payload.size());
  // Offsets count in units of 8 bytes, so a fragment with more to follow must be a multiple of 8
  // long: 16 bytes pass, 12 are refused.
  if (end > 65535 || (f.moreFragments && f.payload.size() % 8) || (f.moreFragments && f.payload.empty()))
    return std::nullopt;
  auto it = std::find_if(parts_.begin(), parts_.end(), [&](const Partial& p) {
    return p.version == f.version && p.id == f.fragId && p.src == f.src && p.dst == f.dst &&
           (f.version == 6 || p.proto == f.proto);
  });
  if (it == parts_.end()) {
    // New entries go to the back, so the front is the oldest and gives way.
    if (parts_.size() >= limits_.maxDatagrams) drop(parts_.begin());
    parts_.push_back(Partial{f.version, f.src, f.dst, f.fragId, f.proto, f.hopLimit, {}, {}, {},
                             now + limits_.timeout});
    it = std::prev(parts_.end());
  }
  Partial& p = *it;
  if (start == 0) p.proto = f.proto;  // the IPv6 next header is the first fragment's
  if (!f.moreFragments) {
    // The last fragment fixes the total length. A second last fragment with another end, or data
    // already held beyond this end, contradicts it and costs the whole datagram.
    if ((p.total && *p.total != end) || (!p.have.empty() && p.have.back().second > end)) {
      drop(it);
      return std::nullopt;
    }
    p.total = end;
  } else if (p.total && end > *p.total) {
    drop(it);
    return std::nullopt;
  }
  for (auto [a, b] : p.have) {
    // Ranges are half-open: [0,8) and [8,16) only touch, while an exact repeat of a fragment
    // counts as overlap.
    if (start < b && a < end) {  // overlap
      drop(it);
      return std::nullopt;
    }
  }
  // Only growth is charged to `bytes_`. Older datagrams are evicted first, stopping at this one,
  // and list iterators keep `it` and `p` valid meanwhile.
  if (end > p.data.size()) {
    size_t grow = end - p.data.size();
    while (bytes_ + grow > limits_.maxBytes && parts_.begin() != it) drop(parts_.begin());
    if (bytes_ + grow > limits_.maxBytes) {
      drop(it);
      return std::nullopt;
    }
    p.data.resize(end);
    bytes_ += grow;
  }
  if (!f.payload.empty()) std::memcpy(p.data.data() + start, f.payload.data(), f.payload.size());
  p.have.emplace_back(start, end);
  std::sort(p.have.begin(), p.have.end());
  // Merge touching ranges so the completeness check is one comparison.
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (auto r : p.have) {
    if (!merged.empty() && merged.back().second == r.first)
      merged.back().second = r.second;
    else
      merged.push_back(r);
  }
  p.have = std::move(merged);
  if (!p.total || p.have.size() != 1 || p.have[0].first != 0 || p.have[0].second != *p.total)
    return std::nullopt;
  Reassembled r;
  r.storage = std::move(p.data);
  r.ip.version = p.version;
  r.ip.src = p.src;
  r.ip.dst = p.dst;
  r.ip.proto = p.proto;
  r.ip.hopLimit = p.hopLimit;
  r.ip.fragId = p.id;
  // The buffer has been moved out of the entry, so `drop` would subtract the wrong size here.
  bytes_ -= r.storage.size();
  parts_.erase(it);
  size_t pos = 0;
  if (r.ip.version == 6) {
    auto w = wire::walk6(r.storage, r.ip.proto, 0);
    if (!w) return std::nullopt;
    std::tie(r.ip.proto, pos) = *w;
  }
  // The span points into the heap buffer of `storage`, which stays in place when the result is
  // moved.
  r.ip.payload = wire::Bytes(r.storage).subspan(pos);
  r.ip.whole = r.ip.payload;
  return r;
}

void Reassembler::expire(Instant now) {
  for (auto it = parts_.begin(); it != parts_.end();) {
    auto next = std::next(it);
    // A deadline equal to `now` counts as expired, so a caller waking exactly at `nextDeadline`
    // makes progress.
    if (it->deadline <= now) drop(it);
    it = next;
  }
}

std::optional<Instant> Reassembler::nextDeadline() const {
  std::optional<Instant> d;
  for (const auto& p : parts_)
    if (!d || p.deadline < *d) d = p.deadline;
  return d;
}

}  // namespace nv::netstack
