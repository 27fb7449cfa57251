// Alias addresses that stand for real addresses of domestic names for a short time, handed
// out from blocks of the alias block lease and forgotten when the network changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"

namespace nv::split {

inline const Error ErrInvalidDirectTarget = makeError("invalid direct DNS target");
inline const Error ErrAddressTableFull = makeError("address table full");
inline const Error ErrNoFreeAliases = makeError("no free direct IP aliases");

// IPv4 alias of an offset: 198.18.0.0 + (c mod 131,072); IPv6 alias: fd4e:6572:6176:1:: + c.
IPAddr alias4Of(uint32_t offset);
IPAddr alias6Of(uint32_t offset);

class AddressTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;
  // The lease's block reservation: the first offset of a fresh block of 256.
  using Reserve = std::function<Result<uint32_t>()>;

  static constexpr size_t kMaxBound = 65'536;
  static constexpr uint32_t kOffsets = 131'072;
  static constexpr uint32_t kBlock = 256;
  static constexpr uint32_t kMaxLifetime = 30;  // seconds

  // Without a start the counter begins at a secure random number.
  explicit AddressTable(Reserve reserve = {}, Now now = {}, std::optional<uint32_t> start = std::nullopt);

  // The alias that stands for `real` for ttl seconds (1 to 30); an existing binding is
  // returned, its expiry only ever extended.
  Result<IPAddr> alias(const IPAddr& real, uint32_t ttl);
  // The real address of a live alias.
  std::optional<IPAddr> real(const IPAddr& alias) const;
  // Forgets every binding; the counter and the current block stay.
  void clear();
  size_t size() const;

 private:
  struct Binding {
    IPAddr real;
    TimePoint until;
  };
  struct Hash {
    size_t operator()(const IPAddr& a) const;
  };
  void sweep(TimePoint now);

  mutable std::mutex mu_;
  std::unordered_map<IPAddr, IPAddr, Hash> byReal_;
  std::unordered_map<IPAddr, Binding, Hash> byAlias_;
  uint32_t next_ = 0;
  Now now_;
  Reserve reserve_;
  uint32_t remaining_ = 0;
};

}  // namespace nv::split
