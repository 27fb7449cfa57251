#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/internal/dns/message.hpp"

// Whatever decodes must pack again, and the packed form must decode to the same message, with
// and without compression. The same bytes also go through the TCP frame reader in pieces.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = nv::dns::decode(in);
  if (!m.err) {
    for (bool compress : {true, false}) {
      auto packed = nv::dns::encode(m.value, {.compress = compress});
      if (packed.err) continue;  // e.g. a decoded name too long once pointers are expanded
      auto again = nv::dns::decode(packed.value);
      if (again.err || !(again.value == m.value)) std::abort();
    }
  }
  nv::dns::FrameReader r;
  size_t step = size ? 1 + data[0] % 7 : 1;
  for (size_t at = 0; at < size; at += step) {
    r.feed(in.subspan(at, std::min(step, size - at)));
    while (auto msg = r.next()) (void)nv::dns::decode(*msg);
  }
  return 0;
}
