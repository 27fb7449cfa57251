/*
 * Stands in for a tunnel host in memory. A connection keeps its records and script under one
 * mutex, answers each message on a thread of its own and joins those threads when destroyed. Its
 * status moves at once or along a timed script, and the script advances only when play() or
 * status() looks at the clock. The managers keep configurations in a plain vector; save() gives a
 * new one its identifier and connection, and wires that connection's status changes to the
 * observers.
 */
#include "clients/linux/Platform/tunnel/fake_tunnel.hpp"

#include <algorithm>
#include <utility>

namespace nv::platform {

FakeTunnelConnection::~FakeTunnelConnection() {
  // Threads still waiting on a hold must be let go first, or the joins below would never end.
  release();
  std::vector<std::thread> threads;
  {
    // The threads lock mu_ to finish, so they are taken out under the lock and joined without it.
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

VPNStatus FakeTunnelConnection::status() {
  // Due steps are taken on the reading thread, so observers can be called from inside status().
  advance();
  return status_;
}

void FakeTunnelConnection::startTunnel(const StartOptions& options) {
  if (failStart) throw ProviderError("the tunnel host refused the start");
  std::vector<Step> steps;
  {
    std::lock_guard lk(mu_);
    starts_.push_back(options);
    // Copied out because play() and setStatus() lock mu_ themselves and the mutex is not
    // recursive.
    steps = startSteps_;
  }
  if (!steps.empty()) play(std::move(steps));
  else if (afterStart) setStatus(*afterStart);
}

void FakeTunnelConnection::stopTunnel() {
  if (failStart) throw ProviderError("the tunnel host refused the stop");
  ++stops_;
  std::vector<Step> steps;
  {
    std::lock_guard lk(mu_);
    steps = stopSteps_;
  }
  if (!steps.empty()) play(std::move(steps));
  else if (afterStop) setStatus(*afterStop);
}

void FakeTunnelConnection::sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) {
  if (failSend) throw ProviderError("the tunnel host is not running", ProviderError::Reason::unreachable);
  // Counts down without going below zero when sends race: with failSends at 2, two sends throw (2
  // to 1, 1 to 0) and the third goes through. A lost exchange reads the count again.
  for (int n = failSends; n > 0; n = failSends)
    if (failSends.compare_exchange_weak(n, n - 1))
      throw ProviderError("the tunnel host is not running", ProviderError::Reason::unreachable);
  std::lock_guard lk(mu_);
  sent_.push_back(message);
  ++waiting_;
  // Started with mu_ held, so the new thread cannot get past its first lock before the message is
  // recorded and counted.
  threads_.emplace_back([this, message = std::move(message), reply = std::move(reply)]() mutable {
    std::function<std::optional<Bytes>(const Bytes&)> replier;
    {
      std::unique_lock lk(mu_);
      released_.wait(lk, [&] { return !held_; });
      // Looked at after the hold ends, so a message that was held when keep() was called is kept
      // too.
      if (keep_) {
        kept_.push_back(std::move(reply));
        --waiting_;
        return;
      }
      // Copied so that the replier runs without mu_ and may call back into this connection.
      replier = replier_;
    }
    if (replier) reply(replier(message));
    else if (handler_) handler_(message, std::move(reply));
    else reply(std::nullopt);
    std::lock_guard lk(mu_);
    --waiting_;
  });
}

void FakeTunnelConnection::fetchLastDisconnectError(std::function<void(std::optional<DisconnectError>)> done) {
  ++lastErrorAsks_;
  std::lock_guard lk(mu_);
  // The error is copied at the time of asking; a later setLastError() does not change this answer.
  threads_.emplace_back([e = lastError_, done = std::move(done)] { done(e); });
}

void FakeTunnelConnection::setStatus(VPNStatus s) {
  {
    std::lock_guard lk(mu_);
    // Dropped before the new status is set, so that steps still due cannot override it at the next
    // read.
    script_.clear();
  }
  status_ = s;
  if (onStatus) onStatus(s);
}

void FakeTunnelConnection::setLastError(std::optional<DisconnectError> e) {
  std::lock_guard lk(mu_);
  lastError_ = std::move(e);
}

std::vector<Bytes> FakeTunnelConnection::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<StartOptions> FakeTunnelConnection::starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

// Reads now_ without locking: play() and advance() call it with mu_ held. A clock set by a test
// must therefore not call back into the connection.
std::chrono::nanoseconds FakeTunnelConnection::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now().time_since_epoch();
}

void FakeTunnelConnection::setClock(Now now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

void FakeTunnelConnection::play(std::vector<Step> steps) {
  {
    std::lock_guard lk(mu_);
    script_.clear();
    auto at = now();
    for (const auto& s : steps) {
      // Delays add up: steps of 1 s and 2 s played at time t fall due at t + 1 s and t + 3 s.
      at += s.after;
      script_.emplace_back(at, s.status);
    }
  }
  // Takes steps with no delay right away, without waiting for a status() call.
  advance();
}

void FakeTunnelConnection::advance() {
  std::vector<VPNStatus> taken;
  {
    std::lock_guard lk(mu_);
    if (script_.empty()) return;
    auto t = now();
    // A late read takes every step that is due, in order: with steps at 1 s and 3 s, a read at 5 s
    // reports both, a read at 2 s just the first.
    while (!script_.empty() && script_.front().first <= t) {
      taken.push_back(script_.front().second);
      script_.pop_front();
    }
  }
  // Applied after the lock is gone, since onStatus may read this connection again.
  for (auto s : taken) {
    status_ = s;
    if (onStatus) onStatus(s);
  }
}

void FakeTunnelConnection::onStop(std::vector<Step> steps) {
  std::lock_guard lk(mu_);
  stopSteps_ = std::move(steps);
}

void FakeTunnelConnection::onStart(std::vector<Step> steps) {
  std::lock_guard lk(mu_);
  startSteps_ = std::move(steps);
}

void FakeTunnelConnection::setReplier(std::function<std::optional<Bytes>(const Bytes&)> replier) {
  std::lock_guard lk(mu_);
  replier_ = std::move(replier);
}

void FakeTunnelConnection::hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void FakeTunnelConnection::release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  released_.notify_all();
}

void FakeTunnelConnection::keep() {
  std::lock_guard lk(mu_);
  keep_ = true;
}

bool FakeTunnelConnection::answer(size_t n, std::optional<Bytes> reply) {
  std::function<void(std::optional<Bytes>)> fn;
  {
    std::lock_guard lk(mu_);
    if (n >= kept_.size() || !kept_[n]) return false;
    // The slot is emptied, not erased, so the other indexes stay valid; a second answer to the
    // same n gives false, and kept() still counts it.
    fn = std::exchange(kept_[n], nullptr);
  }
  fn(std::move(reply));
  return true;
}

size_t FakeTunnelConnection::kept() const {
  std::lock_guard lk(mu_);
  return kept_.size();
}

size_t FakeTunnelConnection::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

// Held by the managers and only weakly by connections and subscriptions, which may outlive them.
// Keys rise from 1 and are not reused.
struct FakeTunnelManagers::Observers {
  std::mutex mu;
  std::map<int, std::function<void(const std::string&)>> callbacks;
  int next = 0;
};

namespace {

class FakeSubscription final : public StatusSubscription {
 public:
  FakeSubscription(std::function<void()> end) : end_(std::move(end)) {}
  ~FakeSubscription() override { end_(); }

 private:
  std::function<void()> end_;
};

}  // namespace

FakeTunnelManagers::FakeTunnelManagers() : observers_(std::make_shared<Observers>()) {}
FakeTunnelManagers::~FakeTunnelManagers() = default;

std::vector<TunnelProviderManager> FakeTunnelManagers::loadAll() {
  // Counts failed loads as well, whereas saves counts only those that got past the failing check.
  ++loads;
  if (failing) throw ProviderError("the tunnel configurations cannot be read");
  std::lock_guard lk(mu_);
  return managers;
}

void FakeTunnelManagers::save(TunnelProviderManager& m) {
  if (failing) throw ProviderError("the tunnel configuration cannot be saved");
  ++saves;
  std::lock_guard lk(mu_);
  // Must come before the connection is made, because its callback captures the identifier.
  if (!m.identifier) m.identifier = "fake-" + std::to_string(++next_);
  if (!m.connection) {
    auto c = std::make_shared<FakeTunnelConnection>();
    std::weak_ptr<Observers> o = observers_;
    c->onStatus = [o, id = *m.identifier](VPNStatus) {
      if (auto obs = o.lock()) {
        std::lock_guard lk(obs->mu);
        // Callbacks run with the observers' mutex held, so one must not subscribe, end a
        // subscription or change a fake's status from within.
        for (auto& [k, cb] : obs->callbacks) cb(id);
      }
    };
    m.connection = c;
  }
  // A known identifier is replaced in place and keeps its position; a new one goes to the end.
  auto it = std::find_if(managers.begin(), managers.end(), [&](const auto& x) { return x.identifier == m.identifier; });
  if (it == managers.end()) managers.push_back(m);
  else *it = m;
}

void FakeTunnelManagers::load(TunnelProviderManager& m) {
  if (failing) throw ProviderError("the tunnel configuration cannot be read");
  std::lock_guard lk(mu_);
  auto it = std::find_if(managers.begin(), managers.end(), [&](const auto& x) { return x.identifier && x.identifier == m.identifier; });
  if (it == managers.end()) throw ProviderError("no such configuration");
  m = *it;
}

void FakeTunnelManagers::remove(const TunnelProviderManager& m) {
  if (failing) throw ProviderError("the tunnel configuration cannot be removed");
  std::lock_guard lk(mu_);
  std::erase_if(managers, [&](const auto& x) { return x.identifier && x.identifier == m.identifier; });
}

std::unique_ptr<StatusSubscription> FakeTunnelManagers::observeStatus(std::function<void(const std::string&)> changed) {
  int key;
  {
    std::lock_guard lk(observers_->mu);
    key = ++observers_->next;
    observers_->callbacks[key] = std::move(changed);
  }
  std::weak_ptr<Observers> o = observers_;
  return std::make_unique<FakeSubscription>([o, key] {
    if (auto obs = o.lock()) {
      // Waits for a callback round under way on another thread, so once the subscription is
      // destroyed its callback no longer runs.
      std::lock_guard lk(obs->mu);
      obs->callbacks.erase(key);
    }
  });
}

void FakeTunnelManagers::notify(const std::string& id) {
  std::lock_guard lk(observers_->mu);
  for (auto& [k, cb] : observers_->callbacks) cb(id);
}

}  // namespace nv::platform
