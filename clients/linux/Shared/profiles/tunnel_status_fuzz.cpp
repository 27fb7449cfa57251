// Arbitrary replies to "status-v1": a decoding error, or a record that writes and reads back the same.
#include <cstdlib>
#include <string_view>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"

using namespace nv::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TunnelStatus s;
  try {
    s = TunnelStatus::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const DecodeError&) {
    return 0;
  }
  if (s.ping) (void)s.ping->label();
  s.finishPing(int64_t(size) - 8);
  if (!(TunnelStatus::decode(s.encode()) == s)) std::abort();
  return 0;
}
