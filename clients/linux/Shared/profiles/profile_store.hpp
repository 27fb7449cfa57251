// Validated connection profiles and the profile store: the imported profile, the paid
// profiles by scope, the account session and the device secrets, all in the secret store.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/linux/Platform/secrets/secret_store.hpp"

namespace nv::app {

using Bytes = std::vector<uint8_t>;

class ProfileIssue : public std::exception {
 public:
  enum class Case { unreadable, invalid, certificate, endpoint, dns, storage, missing, busy, systemVPN, accountRequired };
  explicit ProfileIssue(Case c) : case_(c) {}
  Case kind() const { return case_; }
  const char* what() const noexcept override;
  bool operator==(const ProfileIssue& o) const { return case_ == o.case_; }

 private:
  Case case_;
};

// A launch request that passed validation; the only way to make one is validate().
struct SavedProfile {
  Bytes envelope;
  std::string transport;
  std::string dialAddress;
  bool requireECH = false;
  std::vector<std::string> dns;
  std::vector<std::string> addresses;
  int64_t mtu = 0;
  std::array<uint8_t, 32> keyFingerprint{};

  // Upgrades a managed profile through the engine, then checks the launch request; bytes that
  // are not JSON throw the JSON reader's error (DecodeError), other refusals ProfileIssue::invalid.
  static SavedProfile validate(const Bytes& bytes);
};

// Text from bytes with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8Lossy(const Bytes& bytes);

class ProfileStore {
 public:
  // group: the shared access group setting; bundle: the application's bundle identifier.
  ProfileStore(std::shared_ptr<platform::SecretStore> store, std::string group, std::string bundle = kBundle);
  static constexpr const char* kBundle = "app.neravel.vpn";

  Bytes deviceSecret(const std::string& account);
  std::optional<Bytes> accountSession();
  void saveSession(const Bytes& data);
  void clearAccount();
  void clearPaid();
  std::optional<SavedProfile> load();
  void saveImported(const SavedProfile& p);
  std::optional<SavedProfile> paidProfile(const std::string& scope);
  void savePaid(const SavedProfile& p, const std::string& scope);
  void discardPaid(const std::string& scope);

 private:
  const std::string& group();
  std::string profileService() const { return bundle_ + ".profile.v1"; }
  std::string subscriptionService() const { return bundle_ + ".subscription.v1"; }
  void put(const std::string& service, const std::string& account, const Bytes& data);

  std::shared_ptr<platform::SecretStore> store_;
  std::string group_;
  std::string bundle_;
};

}  // namespace nv::app
