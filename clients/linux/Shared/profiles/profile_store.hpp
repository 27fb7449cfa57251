// Profile documents become validated profiles through the engine, and the profile store keeps
// the imported profile, the paid profiles by scope, the account session and the device secrets
// in the secret store. The store keeps no state of its own besides where the secrets live.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Shared/common/uuid.hpp"
#include "clients/linux/Shared/profiles/profile_issue.hpp"
#include "clients/linux/Shared/profiles/saved_profile.hpp"

namespace nv::app {

// What inspecting a profile document found, before the user confirms an import.
struct ImportDraft {
  UUID id;                        // new per inspection
  std::string document;           // the whole document text
  bool needsCertificate = false;  // a bare profile that names a trust file: the user supplies the PEM
  bool needsDialAddress = false;  // no dial address could be derived: the user types one
  std::string defaultDNS;         // proposed resolvers, separated by ", "
  std::string defaultDialAddress; // proposed dial address, or empty
  bool embeddedCertificate = false;  // the distribution wrapper with a non-empty trust PEM
};

class ProfileStore {
 public:
  static constexpr const char* kBundle = "app.neravel.vpn";
  // The largest profile document or PEM file, in bytes.
  static constexpr size_t fileLimit = 1'048'576;
  static constexpr size_t dialAddressLimit = 128;
  static constexpr size_t dnsTextLimit = 512;
  // The resolvers proposed per address family; the engine's own defaults for an empty DNS text.
  static constexpr const char* defaultIPv4Resolver = "1.1.1.1";
  static constexpr const char* defaultIPv6Resolver = "2606:4700:4700::1111";

  static constexpr const char* currentAccount = "current";
  static constexpr const char* sessionAccount = "account-session.v1";

  // The engine's preparation call (NVPrepare's shape; the reply is released with NVFree).
  using PrepareCall = std::function<char*(const char* document, const char* pem, const char* dial, const char* dns)>;

  // The effective user's file store and the access group of the settings ("NeravelKeychainGroup").
  ProfileStore();
  // group: the shared access group; empty or holding "$" makes every operation raise storage.
  ProfileStore(std::shared_ptr<platform::SecretStore> store, std::string group, std::string bundle = kBundle);

  // Inspection and preparation touch no storage.
  static ImportDraft inspect(std::span<const uint8_t> document);
  static SavedProfile prepare(const ImportDraft& draft, std::string_view dns, const std::optional<Bytes>& pem,
                              std::string_view dialAddress);
  static SavedProfile prepare(const ImportDraft& draft, std::string_view dns, const std::optional<Bytes>& pem,
                              std::string_view dialAddress, const PrepareCall& engine);
  // A profile issued by the enrollment service: only the wrapper with nothing left to supply.
  static SavedProfile prepareIssued(std::span<const uint8_t> document);

  // The imported profile under "current": none when nothing is stored.
  std::optional<SavedProfile> load() const;
  void write(const SavedProfile& profile) const;
  void saveImported(const SavedProfile& profile) const { write(profile); }
  void remove() const;
  // For the tunnel host: adds the profile unless one is stored; returns the stored one, validated.
  SavedProfile installIfMissing(const SavedProfile& profile) const;

  std::optional<Bytes> accountSession() const;
  void saveSession(const Bytes& data) const;
  // The session, then every paid profile; the imported profile stays.
  void clearAccount() const;
  std::optional<SavedProfile> paidProfile(const std::string& scope) const;
  void savePaid(const SavedProfile& profile, const std::string& scope) const;
  void discardPaid(const std::string& scope) const;
  void clearPaid() const;

  // The 32-byte secret of an account of the profile service, made on first use.
  Bytes deviceSecret(const std::string& account) const;
  // The device token for an enrollment URL (its absolute text): 43 base64url characters.
  std::string enrollmentIdentity(std::string_view url) const;

  std::string profileService() const { return bundle_ + ".profile.v1"; }
  std::string subscriptionService() const { return bundle_ + ".subscription.v1"; }

 private:
  platform::SecretQuery query(const std::string& service, std::optional<std::string> account) const;
  std::optional<Bytes> read(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, const Bytes& data) const;
  void erase(const std::string& service, std::optional<std::string> account) const;

  std::shared_ptr<platform::SecretStore> store_;
  std::string group_;
  std::string bundle_;
};

}  // namespace nv::app
