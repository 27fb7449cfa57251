#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"

#include <algorithm>

#include "core/net/crypto.hpp"

namespace nv::app {

Bytes DirectTunnelProfile::deviceKey(ProfileStore& store) { return store.deviceSecret("direct-profile-wrap.v1"); }

bool DirectTunnelProfile::belongsToUser(const std::optional<platform::ProviderConfiguration>& configuration,
                                        const Bytes& key) {
  if (key.size() != 32 || !configuration) return false;
  auto it = configuration->find(keyID);
  if (it == configuration->end()) return false;
  const auto* mark = std::get_if<platform::Bytes>(&it->second);
  if (!mark) return false;
  auto digest = net::sha256(key);
  return mark->size() == digest.size() && std::equal(digest.begin(), digest.end(), mark->begin());
}

}  // namespace nv::app
