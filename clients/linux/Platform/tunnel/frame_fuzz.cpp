// The host socket's reader: any byte stream, cut into chunks of any size, gives the same frames
// as it does whole, never a frame above the limit, and bodies that the request readers either
// take or refuse with WireError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clients/linux/Platform/tunnel/frame.hpp"
#include "clients/linux/Platform/tunnel/wire.hpp"

using namespace nv::platform;

namespace {

void readBody(const frame::Bytes& body) {
  try {
    auto j = wire::parse(body);
    if (auto c = j.find("configuration"); c != j.end()) (void)wire::decodeConfiguration(*c);
    if (auto o = j.find("options"); o != j.end()) (void)wire::decodeMap(*o);
    if (auto e = j.find("error"); e != j.end()) (void)wire::decodeError(*e);
    if (j.contains("data")) (void)wire::data(j, "data");
  } catch (const wire::WireError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0] % 64 + 1;  // small limits reach the refusal often
  const size_t chunk = data[1] % 17 + 1;
  data += 2;
  size -= 2;

  frame::Reader whole(limit);
  whole.feed({data, size});
  std::vector<frame::Bytes> expected;
  while (auto f = whole.next()) expected.push_back(*f);

  frame::Reader pieces(limit);
  std::vector<frame::Bytes> got;
  for (size_t at = 0; at < size && !pieces.broken(); at += chunk) {
    pieces.feed({data + at, std::min(chunk, size - at)});
    while (auto f = pieces.next()) got.push_back(*f);
  }
  if (got != expected || pieces.broken() != whole.broken()) std::abort();
  for (const auto& f : got) {
    if (f.size() > limit) std::abort();
    readBody(f);
  }
  // Bodies read the same way at the real limit.
  frame::Reader real(wire::frameLimit);
  real.feed({data, size});
  while (auto f = real.next()) readBody(*f);
  return 0;
}
