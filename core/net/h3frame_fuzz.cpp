#include <cstddef>
#include <cstdint>
#include <span>

#include "core/net/h3frame.hpp"

// The first byte picks how the rest is cut into pieces, so that partial frames are fed too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 17;
  std::span<const uint8_t> rest(data + 1, size - 1);
  nv::net::h3::FrameReader r(4096);
  while (!rest.empty()) {
    size_t n = rest.size() < step ? rest.size() : step;
    if (!r.feed(rest.first(n))) break;
    rest = rest.subspan(n);
    while (auto f = r.next()) {
      if (f->type == nv::net::h3::kFrameSettings) (void)nv::net::h3::parseSettings(f->payload);
      if (f->type == nv::net::h3::kFrameGoaway) (void)nv::net::h3::parseGoaway(f->payload);
    }
  }
  return 0;
}
