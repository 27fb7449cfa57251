// In-process managers and sessions for tests: a session hands each message to a handler on a
// thread of its own, as the system would, and records what was sent.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "clients/linux/Platform/tunnel/provider.hpp"

namespace nv::platform {

class FakeProviderSession final : public ProviderSession {
 public:
  // Like a tunnel host's handler: answers through reply, now or later, or never.
  using Handler = std::function<void(const Bytes& message, std::function<void(std::optional<Bytes>)> reply)>;

  explicit FakeProviderSession(Handler handler) : handler_(std::move(handler)) {}
  ~FakeProviderSession() override;

  void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) override;

  // Every message sent so far, in order.
  std::vector<Bytes> sent() const;
  // Makes the next sends fail at once.
  std::atomic<bool> failSend{false};

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Bytes> sent_;
  std::vector<std::thread> threads_;
};

class FakeTunnelManagers final : public TunnelManagers {
 public:
  std::vector<TunnelProviderManager> managers;
  std::atomic<bool> failing{false};
  std::atomic<int> loads{0};

  std::vector<TunnelProviderManager> loadAll() override;
};

}  // namespace nv::platform
