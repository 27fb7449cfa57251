// The persisted sign-in state of the application and its JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clients/linux/App/account/records.hpp"

namespace nv::app {

struct AccountSession {
  enum class SelectionMode { automatic, fixed, imported };

  std::string token;
  int64_t userID = 0;
  std::string label;
  std::optional<UUID> subscriptionID;
  std::optional<UUID> serverID;
  bool manual = false;
  std::optional<bool> subscriptionDenied;
  std::optional<bool> catalogWarningAcknowledged;
  std::optional<std::string> audience;
  std::optional<SiteAccount> cachedAccount;
  std::optional<std::vector<PaidServer>> cachedServers;
  std::optional<std::map<UUID, std::vector<uint8_t>>> rejectedKeys;

  SelectionMode selectionMode() const;
  std::optional<std::string> scope() const;
  std::string scope(const UUID& server, const UUID& subscription) const;

  // The stored form; rejectedKeys is an object whose member names are the identifiers.
  std::string encode() const;
  static AccountSession decode(std::string_view json);  // throws DecodeError
};

}  // namespace nv::app
