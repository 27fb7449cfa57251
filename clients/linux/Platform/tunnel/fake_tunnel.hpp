// In-process configurations and connections for tests. A connection hands each provider
// message to a handler on a thread of its own, as the host would, records what was sent,
// started and stopped, and reports whatever status and last disconnect error the test sets.
// Scripts make it behave like a host under way: statuses that follow one another on a clock
// (a stop that takes seconds, or never ends), replies with any bytes, held until released, and
// sends that fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

  VPNStatus status() override;
  void startTunnel(const StartOptions& options) override;
  void stopTunnel() override;
  void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) override;
  void fetchLastDisconnectError(std::function<void(std::optional<DisconnectError>)> done) override;

  // Sets the status and tells the managers' observers; a script still playing is dropped.
  void setStatus(VPNStatus s);
  void setLastError(std::optional<DisconnectError> e);

  std::vector<Bytes> sent() const;
  std::vector<StartOptions> starts() const;
  int stops() const { return stops_; }
  // How often the last disconnect error was asked for.
  int lastErrorAsks() const { return lastErrorAsks_; }

  // Makes the next sends, starts or stops fail at once.
  std::atomic<bool> failSend{false};
  std::atomic<bool> failStart{false};
  // Fails this many of the next sends (after failSend).
  std::atomic<int> failSends{0};
  // The status a start or stop moves to (none leaves it).
  std::optional<VPNStatus> afterStart = VPNStatus::connecting;
  std::optional<VPNStatus> afterStop = VPNStatus::disconnected;

  // ---- Scripts ----------------------------------------------------------------------------
  // One status of a sequence, taken `after` the one before it.
  struct Step {
    std::chrono::nanoseconds after{0};
    VPNStatus status;
  };
  // The time the sequences run on; the steady clock unless set. Any thread.
  using Now = std::function<std::chrono::nanoseconds()>;
  void setClock(Now now);
  // Plays the steps from now on: each is taken once status() is read at or after its time,
  // and the observers are told.
  void play(std::vector<Step> steps);
  // Played by every stop (in place of afterStop) and every start (in place of afterStart)
  // when not empty.
  void onStop(std::vector<Step> steps);
  void onStart(std::vector<Step> steps);

  // Answers every message with what replier gives for it (none: no data), on the message's
  // own thread; in place of the handler. Any thread.
  void setReplier(std::function<std::optional<Bytes>(const Bytes& message)> replier);
  // Replies wait while held; release() lets the waiting ones and all later ones go.
  void hold();
  void release();
  // Messages whose reply has not gone yet.
  size_t waiting() const;
  // From now on replies are kept, not sent; answer() sends the n-th kept one (in the order the
  // messages were handled) with any bytes, from the calling thread. False for none such.
  void keep();
  bool answer(size_t n, std::optional<Bytes> reply);
  size_t kept() const;

  // Set by the managers that hold it.
  std::function<void(VPNStatus)> onStatus;

 private:
  Handler handler_;
  std::atomic<VPNStatus> status_{VPNStatus::disconnected};
  std::atomic<int> stops_{0};
  std::atomic<int> lastErrorAsks_{0};
  mutable std::mutex mu_;
  std::optional<DisconnectError> lastError_;
  std::vector<Bytes> sent_;
  std::vector<StartOptions> starts_;
  std::vector<std::thread> threads_;

  void advance();
  std::chrono::nanoseconds now() const;
  Now now_;
  std::deque<std::pair<std::chrono::nanoseconds, VPNStatus>> script_;  // at, status
  std::vector<Step> stopSteps_, startSteps_;
  std::function<std::optional<Bytes>(const Bytes&)> replier_;
  std::condition_variable released_;
  bool held_ = false;
  size_t waiting_ = 0;
  bool keep_ = false;
  std::vector<std::function<void(std::optional<Bytes>)>> kept_;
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
