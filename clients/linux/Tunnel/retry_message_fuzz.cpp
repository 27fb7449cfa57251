// The tunnel host's reading of a retry message, as far as it goes before it touches the user's
// files: the property list, the request identifier, the sealed profile against the
// configuration's key and the binding beside it. Never a crash, whatever the bytes.
//   first byte even: the rest is the message
//   first byte odd:  the same, but its "payload" data is sealed under the configuration's key
//                    and put, with the open key, beside the other entries
#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/start_options.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"
#include "clients/linux/Tunnel/retry_message.hpp"
#include "core/net/aead.hpp"

using namespace nv;
using namespace nv::app;

namespace {

const Bytes& key() {
  static const Bytes k = [] {
    Bytes b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 5 + 3);
    return b;
  }();
  return k;
}

void read(std::span<const uint8_t> message) {
  static const auto config = DirectTunnelProfile::settings(key());
  auto retry = tunnel::readRetry(message);
  if (!retry) return;
  try {
    auto opened = DirectTunnelProfile::open(config, retry->options);
    auto binding = retry->options.find(TunnelStatus::automatic);
    auto scope = retry->options.find(TunnelStatus::paidScope);
    if (binding == retry->options.end() || scope == retry->options.end()) return;
    const auto* b = std::get_if<Bytes>(&binding->second);
    const auto* s = std::get_if<std::string>(&scope->second);
    if (!b || !s) return;
    auto decoded = AutomaticBinding::decode(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
    (void)decoded.matches(opened.profile, *s);
  } catch (const ProfileIssue&) {
  } catch (const net::CipherError&) {
  } catch (const plist::PropertyListError&) {
  } catch (const DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if (!(data[0] & 1)) {
    read(body);
    return 0;
  }
  // Sealed again under the configuration's key, so the fuzzer reaches past the cipher.
  platform::StartOptions options;
  try {
    options = decodeOptions(body);
  } catch (const plist::PropertyListError&) {
    return 0;
  }
  Bytes payload;
  if (auto it = options.find("payload"); it != options.end())
    if (const auto* p = std::get_if<Bytes>(&it->second)) payload = *p;
  options.erase("payload");
  options[DirectTunnelProfile::openKey] = key();
  options[DirectTunnelProfile::sealedProfile] = net::sealAES256GCM(key(), payload, DirectTunnelProfile::context());
  Bytes again;
  try {
    again = encodeOptions(options);
  } catch (const plist::PropertyListError&) {
    return 0;
  }
  read(again);
  return 0;
}
