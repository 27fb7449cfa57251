/*
 * Remembers at most one failure per address, with its deadline, in a map guarded by a mutex:
 * record stores it, and check throws it again until the clock reaches the deadline.
 */
#include "clients/linux/App/account/cooldowns.hpp"

namespace nv::app {

void AccountCooldowns::check(const std::string& address) {
  std::lock_guard lk(mu_);
  auto it = holds_.find(address);
  if (it == holds_.end()) return;
  if (it->second.deadline > now_()) {
    throw AccountIssue::http(it->second.status, it->second.reason, it->second.deadline);
  }
  holds_.erase(it);
}

void AccountCooldowns::record(const std::string& address, int status, std::optional<std::string> reason,
                              SystemTime until) {
  std::lock_guard lk(mu_);
  // Sweeps out expired holds, so addresses that are never checked again do not pile up.
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (it->second.deadline > now_()) ++it;
    else it = holds_.erase(it);
  }
  auto it = holds_.find(address);
  // An earlier deadline leaves the existing hold whole, including its status and reason; an equal
  // one replaces it.
  if (it != holds_.end() && it->second.deadline > until) return;
  holds_[address] = Hold{status, std::move(reason), until};
}

size_t AccountCooldowns::size() const {
  std::lock_guard lk(mu_);
  return holds_.size();
}

}  // namespace nv::app
