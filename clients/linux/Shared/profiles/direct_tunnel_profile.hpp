// The profile reaches the tunnel host only inside the start options, sealed with the device
// key. The tunnel configuration holds the SHA-256 digest of that key under "neravel.key-id.v1",
// which also marks the configurations that belong to this device user.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Shared/plist/property_list.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"

namespace nv::app {

class DirectTunnelProfile {
 public:
  DirectTunnelProfile() = delete;

  static constexpr const char* keyID = "neravel.key-id.v1";
  static constexpr const char* openKey = "neravel.open-key.v1";
  static constexpr const char* sealedProfile = "neravel.sealed-profile.v1";
  // Largest sealed box the tunnel host opens.
  static constexpr size_t boxLimit = 4 * 1048576;

  struct Opened {
    SavedProfile profile;
    Bytes journalOwner;
  };

  // The 37 bytes of associated data of every seal and open, the same in every executable.
  static std::span<const uint8_t> context();

  // The 32-byte device key, made on first use. Throws ProfileIssue::storage.
  static Bytes deviceKey(const ProfileStore& store);
  // The provider configuration for this key: {"neravel.key-id.v1": SHA-256 of key}.
  static platform::ProviderConfiguration settings(std::span<const uint8_t> key);
  // True exactly when key has 32 bytes and the configuration holds its digest as a byte string.
  static bool belongsToUser(const std::optional<platform::ProviderConfiguration>& configuration,
                            std::span<const uint8_t> key);

  // {"neravel.open-key.v1": key, "neravel.sealed-profile.v1": box}, both data, to merge into
  // the start options. binding and scope must be exactly what the options carry under
  // "neravel.automatic.v1" and "neravel.profile-scope.v1". Throws ProfileIssue::storage for a
  // key or owner token that is not 32 bytes; coder and cipher errors pass on as they are.
  static platform::StartOptions seal(const SavedProfile& profile, std::span<const uint8_t> journalOwner,
                                     std::span<const uint8_t> key, const std::optional<Bytes>& binding,
                                     const std::optional<std::string>& scope);

  // The tunnel host's side: the profile and journal owner token of the start options, when
  // they carry a key of this configuration, the box opens under it, and the sealed binding
  // and scope equal the plain ones. Throws ProfileIssue::accountRequired or ::invalid,
  // net::CipherError, plist::PropertyListError, or what profile validation throws.
  static Opened open(const std::optional<platform::ProviderConfiguration>& configuration,
                     const std::optional<platform::StartOptions>& options);
};

}  // namespace nv::app
