/*
 * Turns a caught error into user text: an account error's description, another standard
 * exception's what(), otherwise an empty string.
 */
#include "clients/linux/App/controller/issues.hpp"

#include <string>

namespace nv::app::issues {

std::string message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const AccountIssue& i) {
    return i.errorDescription();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "";
}

}  // namespace nv::app::issues
