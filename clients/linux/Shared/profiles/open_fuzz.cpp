// Opening arbitrary start options, and arbitrary payloads sealed under the right key: always a
// profile or one of the errors open passes on, never a crash.
//   first byte even: the rest is the start options as a binary property list
//   first byte odd:  the same, but their "payload" data is sealed under the key of the
//                    configuration and placed, with the open key, beside the other entries
//   bit 1 set:       no configuration
#include <array>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/start_options.hpp"
#include "core/net/aead.hpp"

using namespace nv;
using namespace nv::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Bytes key = [] {
    Bytes k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
    return k;
  }();
  static const auto config = DirectTunnelProfile::settings(key);
  try {
    auto options = decodeOptions({data + 1, size - 1});
    if (data[0] & 1) {
      Bytes payload;
      if (auto it = options.find("payload"); it != options.end())
        if (const auto* p = std::get_if<Bytes>(&it->second)) payload = *p;
      options.erase("payload");
      options[DirectTunnelProfile::openKey] = key;
      options[DirectTunnelProfile::sealedProfile] = net::sealAES256GCM(key, payload, DirectTunnelProfile::context());
    }
    auto opened = DirectTunnelProfile::open((data[0] & 2) ? std::nullopt : std::optional(config), options);
    (void)opened;
  } catch (const ProfileIssue&) {
  } catch (const net::CipherError&) {
  } catch (const plist::PropertyListError&) {
  } catch (const DecodeError&) {
  }
  return 0;
}
