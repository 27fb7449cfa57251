// The device key and the mark that ties a tunnel configuration to this device user: the
// provider configuration holds the SHA-256 digest of the device key under "neravel.key-id.v1".
#pragma once

#include <optional>

#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"

namespace nv::app {

class DirectTunnelProfile {
 public:
  DirectTunnelProfile() = delete;

  static constexpr const char* keyID = "neravel.key-id.v1";

  // The 32-byte device key, made on first use. Throws ProfileIssue::storage.
  static Bytes deviceKey(ProfileStore& store);
  // True exactly when key has 32 bytes and the configuration holds its digest as a byte string.
  static bool belongsToUser(const std::optional<platform::ProviderConfiguration>& configuration, const Bytes& key);
};

}  // namespace nv::app
