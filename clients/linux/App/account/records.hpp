// What the account portal and the subscription server say about the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/common/text.hpp"
#include "clients/linux/Shared/common/uuid.hpp"

namespace nv::app {

inline constexpr const char* kNeravelConnect = "Neravel-Connect";

struct SavedProfile;

struct AccountChallenge {
  std::string identity;
  bool telegram = false;
  bool registering = false;

  Json body() const;
  std::string route() const;
};

struct SiteAccount {
  int64_t main_user_id = 0;
  std::optional<std::string> email;
  int64_t balance = 0;

  static SiteAccount decode(const Json& j);  // throws DecodeError
  Json encode() const;
  bool operator==(const SiteAccount&) const = default;
};

struct PaidServer {
  UUID id;
  std::string name;
  std::string protocol;
  std::optional<std::string> countryCode;
  std::optional<bool> autoEligible;

  static PaidServer decode(const Json& j);  // throws DecodeError
  Json encode() const;
  bool operator==(const PaidServer&) const = default;

  // Whether automatic selection may use this server, and this stored profile of it.
  bool eligible() const;
  bool allows(const SavedProfile& profile) const;
};

}  // namespace nv::app
