// In-process configurations and connections for tests. A connection hands each provider
// message to a handler on a thread of its own, as the host would, records what was sent,
// started and stopped, and reports whatever status and last disconnect error the test sets.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "clients/linux/Platform/tunnel/provider.hpp"

namespace nv::platform {

class FakeTunnelConnection final : public TunnelConnection {
 public:
  // Like the host's handler: answers through reply, now or later, or never.
  using Handler = std::function<void(const Bytes& message, std::function<void(std::optional<Bytes>)> reply)>;

  explicit FakeTunnelConnection(Handler handler = {}) : handler_(std::move(handler)) {}
  ~FakeTunnelConnection() override;

  VPNStatus status() override { return status_; }
  void startTunnel(const StartOptions& options) override;
  void stopTunnel() override;
  void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) override;
  void fetchLastDisconnectError(std::function<void(std::optional<DisconnectError>)> done) override;

  // Sets the status and tells the managers' observers.
  void setStatus(VPNStatus s);
  void setLastError(std::optional<DisconnectError> e);

  std::vector<Bytes> sent() const;
  std::vector<StartOptions> starts() const;
  int stops() const { return stops_; }

  // Makes the next sends, starts or stops fail at once.
  std::atomic<bool> failSend{false};
  std::atomic<bool> failStart{false};
  // The status a start or stop moves to (none leaves it).
  std::optional<VPNStatus> afterStart = VPNStatus::connecting;
  std::optional<VPNStatus> afterStop = VPNStatus::disconnected;

  // Set by the managers that hold it.
  std::function<void(VPNStatus)> onStatus;

 private:
  Handler handler_;
  std::atomic<VPNStatus> status_{VPNStatus::disconnected};
  std::atomic<int> stops_{0};
  mutable std::mutex mu_;
  std::optional<DisconnectError> lastError_;
  std::vector<Bytes> sent_;
  std::vector<StartOptions> starts_;
  std::vector<std::thread> threads_;
};

class FakeTunnelManagers final : public TunnelManagers {
 public:
  FakeTunnelManagers();
  ~FakeTunnelManagers() override;

  // What loadAll() returns, as the host would keep it; save() writes here.
  std::vector<TunnelProviderManager> managers;
  std::atomic<bool> failing{false};
  std::atomic<int> loads{0};
  std::atomic<int> saves{0};

  std::vector<TunnelProviderManager> loadAll() override;
  void save(TunnelProviderManager& manager) override;
  void load(TunnelProviderManager& manager) override;
  void remove(const TunnelProviderManager& manager) override;
  std::unique_ptr<StatusSubscription> observeStatus(std::function<void(const std::string&)> changed) override;

  // Tells the observers, as a status change of the configuration would.
  void notify(const std::string& identifier);

 private:
  struct Observers;
  std::shared_ptr<Observers> observers_;
  std::mutex mu_;
  int next_ = 0;
};

}  // namespace nv::platform
