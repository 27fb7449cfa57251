// The response body's framing and the lease headers on arbitrary bytes: the first byte picks
// the chunk size the body is fed in, and the input doubles as header lines.
#include <cstdint>
#include <string>

#include "core/internal/tunnel/framing.hpp"
#include "core/internal/tunnel/lease.hpp"
#include "core/internal/packet/packet.hpp"

using namespace nv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 64 + 1;
  tunnel::FrameDecoder d;
  bool failed = false;
  for (size_t i = 1; i < size; i += chunk) {
    d.feed({data + i, std::min(chunk, size - i)});
    Packet p;
    for (;;) {
      auto st = d.next(p);
      if (st == tunnel::FrameDecoder::Status::packet) {
        if (failed || !packet::Addresses(p).valid) __builtin_trap();
        continue;
      }
      if (st == tunnel::FrameDecoder::Status::invalid) failed = true;
      break;
    }
  }
  // "name: value" lines.
  tunnel::Headers h;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    h.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  auto lease = tunnel::ReadAddressLease(h);
  if (!lease.err && (!lease.value.Address.is4() || lease.value.Address == lease.value.Gateway)) __builtin_trap();
  return 0;
}
