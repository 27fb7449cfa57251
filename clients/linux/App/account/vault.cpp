#include "clients/linux/App/account/vault.hpp"

namespace nv::app {

std::optional<AccountSession> DeviceAccountVault::readSession() {
  auto bytes = store_->accountSession();
  if (!bytes) return std::nullopt;
  // A damaged session is an error, not an absent one.
  return AccountSession::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void DeviceAccountVault::store(const AccountSession& session) {
  std::string json = session.encode();
  store_->saveSession(Bytes(json.begin(), json.end()));
}

}  // namespace nv::app
