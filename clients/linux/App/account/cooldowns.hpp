// Retry-After holds: a request whose last failure named a later retry time fails at once,
// with the same error, until then.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "clients/linux/App/account/account_issue.hpp"

namespace nv::app {

class AccountCooldowns {
 public:
  struct Hold {
    int status = 0;
    std::optional<std::string> reason;
    SystemTime deadline;
  };

  explicit AccountCooldowns(std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); })
      : now_(std::move(now)) {}

  // Throws the held http error while a hold on the address is live.
  void check(const std::string& address);
  void record(const std::string& address, int status, std::optional<std::string> reason, SystemTime until);
  size_t size() const;

 private:
  std::function<SystemTime()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Hold> holds_;
};

}  // namespace nv::app
