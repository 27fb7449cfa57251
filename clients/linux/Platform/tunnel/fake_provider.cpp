/*
 * Stands in for the tunnel host. Messages are recorded under a mutex and handled on a thread each,
 * so replies come asynchronously; a scripted send failure throws before anything is recorded.
 */
#include "clients/linux/Platform/tunnel/fake_provider.hpp"

namespace nv::platform {

FakeProviderSession::~FakeProviderSession() {
  // The threads use this object's handler, so they must finish before its members go.
  for (auto& t : threads_) t.join();
}

void FakeProviderSession::sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) {
  if (failSend) throw ProviderError("the tunnel host is not running");
  std::lock_guard lk(mu_);
  sent_.push_back(message);
  threads_.emplace_back([this, message = std::move(message), reply = std::move(reply)]() mutable {
    handler_(message, std::move(reply));
  });
}

std::vector<Bytes> FakeProviderSession::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<TunnelProviderManager> FakeTunnelManagers::loadAll() {
  ++loads;
  if (failing) throw ProviderError("the tunnel configurations cannot be read");
  return managers;
}

}  // namespace nv::platform
