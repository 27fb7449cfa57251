#include "core/internal/split/alias_table.hpp"

#include <algorithm>
#include <cstring>

#include "core/internal/split/addresses/addresses.hpp"
#include "core/net/crypto.hpp"

namespace nv::split {

IPAddr alias4Of(uint32_t c) {
  return IPAddr::v4(198, uint8_t(18 + ((c >> 16) & 1)), uint8_t(c >> 8), uint8_t(c));
}

IPAddr alias6Of(uint32_t c) {
  auto b = alias6.addr().bytes16();
  b[12] = uint8_t(c >> 24);
  b[13] = uint8_t(c >> 16);
  b[14] = uint8_t(c >> 8);
  b[15] = uint8_t(c);
  return IPAddr::v6(b);
}

size_t AddressTable::Hash::operator()(const IPAddr& a) const {
  const auto& b = a.bytes16();
  uint64_t hi, lo;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  uint64_t h = (hi * 0x9E3779B97F4A7C15ull) ^ (lo + 0xC2B2AE3D27D4EB4Full + (a.is4() ? 1 : 0));
  return size_t(h ^ (h >> 29));
}

AddressTable::AddressTable(Reserve reserve, Now now, std::optional<uint32_t> start)
    : now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      reserve_(std::move(reserve)) {
  if (start) {
    next_ = *start;
  } else {
    uint8_t b[4] = {};
    net::randomBytes(b);
    next_ = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
}

Result<IPAddr> AddressTable::alias(const IPAddr& real, uint32_t ttl) {
  if (!publicTarget(real)) return ErrInvalidDirectTarget;
  std::lock_guard lk(mu_);
  TimePoint now = now_();
  TimePoint until = now + std::chrono::seconds(std::clamp<uint32_t>(ttl, 1, kMaxLifetime));

  // An expired pair that is still stored comes back to life with its old alias.
  if (auto it = byReal_.find(real); it != byReal_.end()) {
    Binding& b = byAlias_.at(it->second);
    b.until = std::max(b.until, until);
    return it->second;
  }
  if (byReal_.size() >= kMaxBound) {
    sweep(now);
    if (byReal_.size() >= kMaxBound) return ErrAddressTableFull;
  }
  for (uint32_t tries = 0; tries < kOffsets; ++tries) {
    if (reserve_ && remaining_ == 0) {
      // Runs with mu_ held, so the callback must not call back into this table.
      auto base = reserve_();
      if (!base) return base.err;
      next_ = base.value;
      remaining_ = kBlock;
    }
    uint32_t c = next_++;
    if (reserve_) --remaining_;
    IPAddr candidate = real.is4() ? alias4Of(c) : alias6Of(c);
    if (byAlias_.count(candidate)) continue;
    byAlias_.emplace(candidate, Binding{real, until});
    byReal_.emplace(real, candidate);
    return candidate;
  }
  return ErrNoFreeAliases;
}

std::optional<IPAddr> AddressTable::real(const IPAddr& alias) const {
  std::lock_guard lk(mu_);
  auto it = byAlias_.find(alias);
  // An alias is dead at the exact moment of until, matching the comparison in sweep().
  if (it == byAlias_.end() || !(now_() < it->second.until)) return std::nullopt;
  return it->second.real;
}

void AddressTable::clear() {
  std::lock_guard lk(mu_);
  byReal_.clear();
  byAlias_.clear();
}

size_t AddressTable::size() const {
  std::lock_guard lk(mu_);
  return byReal_.size();
}

void AddressTable::sweep(TimePoint now) {
  for (auto it = byAlias_.begin(); it != byAlias_.end();) {
    if (it->second.until <= now) {
      // Must come first, because the key is read from the entry that the next line destroys.
      byReal_.erase(it->second.real);
      it = byAlias_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace nv::split
