// Addresses and TranslateIPv4 on arbitrary bytes: no crash, no read or write outside the
// packet, and an accepted rewrite keeps a valid IPv4 header checksum valid.
#include <cstdint>
#include <vector>

#include "core/base/checksum.hpp"
#include "core/internal/packet/packet.hpp"

using namespace nv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> p(data, data + size);
  auto info = packet::Addresses(p);
  if (info.valid && info.source.is4() != info.destination.is4()) __builtin_trap();
  if (packet::Valid(p) != info.valid) __builtin_trap();
  const packet::IPv4Endpoints local{IPAddr::v4(10, 0, 0, 2), IPAddr::v4(10, 0, 0, 1)};
  const packet::IPv4Endpoints wire{IPAddr::v4(100, 64, 7, 9), IPAddr::v4(100, 64, 0, 1)};
  bool headerOK = size >= 20 && (p[0] >> 4) == 4 && (p[0] & 0x0F) >= 5 &&
                  size >= static_cast<size_t>(p[0] & 0x0F) * 4 &&
                  internetChecksum({p.data(), static_cast<size_t>(p[0] & 0x0F) * 4}) == 0;
  bool outbound = size > 0 && (data[0] & 1);
  std::vector<uint8_t> q = p;
  if (packet::TranslateIPv4(q, local, wire, outbound)) {
    if (headerOK && internetChecksum({q.data(), static_cast<size_t>(q[0] & 0x0F) * 4}) != 0) __builtin_trap();
  }
  packet::TranslateIPv4(p, wire, local, !outbound);
  return 0;
}
