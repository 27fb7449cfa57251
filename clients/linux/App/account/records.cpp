/*
 * Converts account and server records to and from JSON and decides which servers automatic
 * selection may use. Decoding goes through the require and optional helpers, and encoding leaves
 * out optional members that are unset. Eligibility applies the local refusals first and then asks
 * the Neravel library, and the check of a single profile builds on it.
 */
#include "clients/linux/App/account/records.hpp"

#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/cmd/neravel/neravel.h"

namespace nv::app {

Json AccountChallenge::body() const {
  if (telegram) {
    // The identity of a Telegram challenge is always a signed decimal integer.
    return Json{{"telegram_id", std::stoll(identity)}};
  }
  return Json{{"email", identity}};
}

std::string AccountChallenge::route() const {
  if (telegram) return "auth/telegram";
  return registering ? "auth/email/register" : "auth/email/login";
}

SiteAccount SiteAccount::decode(const Json& j) {
  requireObject(j);
  SiteAccount a;
  a.main_user_id = requireInt64(j, "main_user_id");
  a.email = optionalString(j, "email");
  a.balance = requireInt64(j, "balance");
  return a;
}

Json SiteAccount::encode() const {
  Json j{{"main_user_id", main_user_id}, {"balance", balance}};
  if (email) j["email"] = *email;
  return j;
}

PaidServer PaidServer::decode(const Json& j) {
  requireObject(j);
  PaidServer s;
  s.id = requireUUID(j, "id");
  s.name = requireString(j, "name");
  s.protocol = requireString(j, "protocol");
  s.countryCode = optionalString(j, "countryCode");
  s.autoEligible = optionalBool(j, "autoEligible");
  return s;
}

Json PaidServer::encode() const {
  // Identifiers are written to JSON in upper case, but the library calls below receive them in
  // lower case.
  Json j{{"id", id.upper()}, {"name", name}, {"protocol", protocol}};
  if (countryCode) j["countryCode"] = *countryCode;
  if (autoEligible) j["autoEligible"] = *autoEligible;
  return j;
}

bool PaidServer::eligible() const {
  if (protocol != kNeravelConnect) return false;
  // Only an explicit false refuses the server; an absent value leaves the decision to the checks
  // that follow.
  if (autoEligible && !*autoEligible) return false;
  if (AutomaticBinding::isFrench(countryCode)) return false;
  // The name is passed on as a C string, which would end at an embedded NUL, so the library would
  // judge a shorter name than the one stored.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  return NVAutoEligible(id.lower().c_str(), name.c_str()) != 0;
}

bool PaidServer::allows(const SavedProfile& profile) const {
  if (!eligible()) return false;
  std::string launch = utf8Lossy(profile.envelope());
  return NVAutoAllowed(id.lower().c_str(), name.c_str(), launch.c_str()) != 0;
}

}  // namespace nv::app
