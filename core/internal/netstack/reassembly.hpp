// Bounded IP fragment reassembly: limits on the datagrams in progress, on the bytes they
// hold and on their age. Overlapping fragments drop the whole datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "core/internal/netstack/wire.hpp"

namespace nv::netstack {

using Instant = std::chrono::steady_clock::time_point;

struct ReassemblyLimits {
  size_t maxDatagrams = 16;
  size_t maxBytes = 256 * 1024;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

// A reassembled datagram: `ip.payload` points into `storage`.
struct Reassembled {
  wire::IpPacket ip;
  std::vector<uint8_t> storage;
};

class Reassembler {
 public:
  explicit Reassembler(ReassemblyLimits l = {}) : limits_(l) {}
  // Takes one fragment; gives the datagram once its last piece arrived.
  std::optional<Reassembled> add(const wire::IpPacket& frag, Instant now);
  void expire(Instant now);
  std::optional<Instant> nextDeadline() const;
  size_t datagrams() const { return parts_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Partial {
    int version;
    IPAddr src, dst;
    uint32_t id;
    uint8_t proto;
    uint8_t hopLimit;
    std::vector<uint8_t> data;
    std::vector<std::pair<uint32_t, uint32_t>> have;  // sorted, disjoint
    std::optional<uint32_t> total;
    Instant deadline;
  };
  void drop(std::list<Partial>::iterator it);

  ReassemblyLimits limits_;
  std::list<Partial> parts_;  // oldest first
  size_t bytes_ = 0;
};

}  // namespace nv::netstack
