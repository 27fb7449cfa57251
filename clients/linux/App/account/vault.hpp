// The storage of the sign-in session and the account's profiles.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "clients/linux/App/account/session.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"

namespace nv::app {

// The storage interface for the session and the profiles, which lets callers work without knowing
// the store behind it. The virtual destructor allows an implementation to be deleted through this
// type.
class AccountVault {
 public:
  virtual ~AccountVault() = default;
  // Empty means that no session is stored; stored data that cannot be decoded throws instead in
  // the device implementation.
  virtual std::optional<AccountSession> readSession() = 0;
  virtual void store(const AccountSession& session) = 0;
  virtual void clearAccount() = 0;
  virtual void clearPaid() = 0;
  virtual std::optional<SavedProfile> manual() = 0;
  // The scope selects the profile, so reading, saving and discarding one profile must all use the
  // identical string.
  virtual std::optional<SavedProfile> paid(const std::string& scope) = 0;
  virtual void savePaid(const SavedProfile& profile, const std::string& scope) = 0;
  virtual void discardPaid(const std::string& scope) = 0;
};

// Reaches the profile store on every call and caches nothing.
class DeviceAccountVault final : public AccountVault {
 public:
  explicit DeviceAccountVault(std::shared_ptr<ProfileStore> store) : store_(std::move(store)) {}
  std::optional<AccountSession> readSession() override;
  void store(const AccountSession& session) override;
  void clearAccount() override { store_->clearAccount(); }
  void clearPaid() override { store_->clearPaid(); }
  // The manual profile is the one the store's load returns; it takes no scope, unlike the paid
  // ones.
  std::optional<SavedProfile> manual() override { return store_->load(); }
  std::optional<SavedProfile> paid(const std::string& scope) override { return store_->paidProfile(scope); }
  void savePaid(const SavedProfile& p, const std::string& scope) override { store_->savePaid(p, scope); }
  void discardPaid(const std::string& scope) override { store_->discardPaid(scope); }

 private:
  // Shared ownership: the store stays alive at least as long as this vault.
  std::shared_ptr<ProfileStore> store_;
};

}  // namespace nv::app
