// The text a sheet shows for an error it received: every error has one, a cancellation included.
#pragma once

#include <exception>
#include <string>

#include "clients/linux/App/account/account_issue.hpp"

namespace nv::ui {

inline std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const app::AccountIssue& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace nv::ui
