// Capsules (RFC 9297) and the CONNECT-IP capsule payloads (RFC 9484): pure codecs, bytes in and
// values out. The stream layer feeds the request stream's DATA bytes into a CapsuleParser.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/ip.hpp"

namespace nv::masque {

enum CapsuleType : uint64_t {
  kAddressAssign = 1,
  kAddressRequest = 2,
  kRouteAdvertisement = 3,
};

inline constexpr size_t kCapsulePayloadLimit = 8192;

struct Capsule {
  uint64_t type = 0;
  std::vector<uint8_t> payload;  // empty for types that are skipped
};

// Splits a byte stream into capsules. Types 1 to 3 are read whole; any other type is skipped
// as its bytes arrive, never buffered. A length above the limit, for any type, is an error
// that sticks.
class CapsuleParser {
 public:
  enum class Status { capsule, needMore, tooLarge };

  void feed(std::span<const uint8_t> bytes);
  Status next(Capsule& out);
  // True when no capsule is partly read.
  bool atBoundary() const { return buf_.empty() && !skipping_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool skipping_ = false;
  uint64_t skipLeft_ = 0;
  bool tooLarge_ = false;
};

std::vector<uint8_t> writeCapsule(uint64_t type, std::span<const uint8_t> payload);

// One entry of an ADDRESS_ASSIGN payload.
struct AssignedAddress {
  uint64_t requestId = 0;
  IPAddr addr;
  int prefixLen = 0;
};

// Parses the entry at the start of b; on success rest (when given) is what follows it.
// Fails on a bad version, a short entry, a prefix longer than the address or host bits set.
std::optional<AssignedAddress> parseAddress(std::span<const uint8_t> b,
                                            std::span<const uint8_t>* rest = nullptr);
void appendAddress(std::vector<uint8_t>& out, const AssignedAddress& a);

// One IP address range of a ROUTE_ADVERTISEMENT payload.
struct AddressRange {
  IPAddr start;
  IPAddr end;
  uint8_t protocol = 0;
};
void appendRange(std::vector<uint8_t>& out, const AddressRange& r);

}  // namespace nv::masque
