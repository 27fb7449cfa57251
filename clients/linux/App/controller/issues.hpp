// What the controller's operations ask of an error they caught: which account error it is.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/Shared/common/cancelled.hpp"

namespace nv::app::issues {

inline std::optional<AccountIssue> account(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const AccountIssue& i) {
    return i;
  } catch (...) {
  }
  return std::nullopt;
}

// AccountIssue.http with this status, and this portal code when one is given.
inline bool http(const std::exception_ptr& e, int status, std::optional<std::string_view> code = std::nullopt) {
  auto i = account(e);
  if (!i || i->kind() != AccountIssue::Case::http || i->status() != status) return false;
  return !code || (i->portalCode() && *i->portalCode() == *code);
}

inline bool cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The user message of an error: the case's message for the application's own errors.
std::string message(const std::exception_ptr& e);

}  // namespace nv::app::issues
