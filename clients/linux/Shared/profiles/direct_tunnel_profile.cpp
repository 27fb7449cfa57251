/*
 * Carries a saved profile from the application to the tunnel host inside the start options. seal
 * packs the envelope, the journal owner token and the optional binding and scope into one property
 * list, encrypts it with AES-256-GCM, and returns the box beside the key that opens it. open goes
 * the other way, but first requires that key to match the digest settings put into the provider
 * configuration. The class holds no state of its own; the two sides agree through the key and the
 * associated data from context.
 */
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"

#include <algorithm>
#include <array>

#include "clients/linux/Shared/plist/property_list.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"
#include "core/net/aead.hpp"
#include "core/net/crypto.hpp"

namespace nv::app {
namespace {

using C = ProfileIssue::Case;

Bytes copy(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// A value of that kind under the key, or null when it is missing or of another kind.
template <class T>
const T* option(const platform::StartOptions& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

std::span<const uint8_t> DirectTunnelProfile::context() {
  // Associated data only, never sent: it ties a box to this program rather than to any
  // other user of the same key.
  static const auto label = [] {
    constexpr std::string_view text = "neravel.direct-tunnel-profile.seal.v1";
    // The array has no room for a terminator, so a label of another length stops the build here. A
    // changed text would build, but boxes sealed under the old one would no longer open.
    static_assert(text.size() == 37);
    std::array<uint8_t, 37> bytes{};
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
  }();
  return label;
}

Bytes DirectTunnelProfile::deviceKey(const ProfileStore& store) { return store.deviceSecret("direct-profile-wrap.v1"); }

platform::ProviderConfiguration DirectTunnelProfile::settings(std::span<const uint8_t> key) {
  auto digest = net::sha256(key);
  return {{keyID, Bytes(digest.begin(), digest.end())}};
}

bool DirectTunnelProfile::belongsToUser(const std::optional<platform::ProviderConfiguration>& configuration,
                                        std::span<const uint8_t> key) {
  // Length comes before the digest: a configuration made from a 16-byte key would match that key,
  // and is still refused.
  if (key.size() != 32 || !configuration) return false;
  auto it = configuration->find(keyID);
  if (it == configuration->end()) return false;
  const auto* mark = std::get_if<platform::Bytes>(&it->second);
  if (!mark) return false;
  auto digest = net::sha256(key);
  // The four-iterator form compares lengths too, so a stored mark that is not 32 bytes long gives
  // false and is never read past its end.
  return std::equal(digest.begin(), digest.end(), mark->begin(), mark->end());
}

platform::StartOptions DirectTunnelProfile::seal(const SavedProfile& profile, std::span<const uint8_t> journalOwner,
                                                 std::span<const uint8_t> key, const std::optional<Bytes>& binding,
                                                 const std::optional<std::string>& scope) {
  if (key.size() != 32) throw ProfileIssue(C::storage);
  if (journalOwner.size() != 32) throw ProfileIssue(C::storage);
  plist::Dictionary payload{{"envelope", profile.envelope()}, {"journalOwner", copy(journalOwner)}};
  // An absent value leaves its key out, so open can tell none from an empty one.
  if (binding) payload.emplace("binding", *binding);
  if (scope) payload.emplace("scope", *scope);
  Bytes list = plist::encode(payload);
  Bytes box = net::sealAES256GCM(key, list, context());
  return {{openKey, copy(key)}, {sealedProfile, std::move(box)}};
}

DirectTunnelProfile::Opened DirectTunnelProfile::open(
    const std::optional<platform::ProviderConfiguration>& configuration,
    const std::optional<platform::StartOptions>& options) {
  if (!options || options->empty()) throw ProfileIssue(C::accountRequired);
  const Bytes* key = option<Bytes>(*options, openKey);
  if (!key) throw ProfileIssue(C::accountRequired);
  const Bytes* box = option<Bytes>(*options, sealedProfile);
  if (!box) throw ProfileIssue(C::accountRequired);
  // Checked before any hashing or decryption; a box of exactly 4194304 bytes still passes.
  if (box->size() > boxLimit) throw ProfileIssue(C::accountRequired);
  if (!belongsToUser(configuration, *key)) throw ProfileIssue(C::invalid);

  Bytes list = net::openAES256GCM(*key, *box, context());
  plist::Dictionary payload = plist::decodeDictionary(list);
  const Bytes& envelope = plist::requireData(payload, "envelope");
  const Bytes& owner = plist::requireData(payload, "journalOwner");
  auto binding = plist::optionalData(payload, "binding");
  auto scope = plist::optionalText(payload, "scope");
  if (owner.size() != 32) throw ProfileIssue(C::invalid);

  const Bytes* plainBinding = option<Bytes>(*options, TunnelStatus::automatic);
  // Presence is compared first, so *binding is read only when both sides have a value. A plain
  // entry of another kind comes back from option as null and counts as absent.
  if (bool(plainBinding) != binding.has_value() || (plainBinding && *plainBinding != *binding))
    throw ProfileIssue(C::invalid);
  const std::string* plainScope = option<std::string>(*options, TunnelStatus::paidScope);
  if (bool(plainScope) != scope.has_value() || (plainScope && *plainScope != *scope)) throw ProfileIssue(C::invalid);

  return Opened{SavedProfile::validate(envelope), owner};
}

}  // namespace nv::app
