/*
 * Copies the tunnel host's journal into the application's own over provider messages. sync() lets
 * one caller run pull() outside the lock and gives callers that arrive meanwhile its result
 * through a shared future. pull() picks one configuration and loops over message(), each request
 * naming the lines stored from the page before. message() turns a callback reply into a blocking
 * wait on a shared response object, which the reply, a send exception or the process-wide timer
 * thread completes.
 */
#include "clients/linux/App/journal/direct_journal_client.hpp"

#include <condition_variable>
#include <map>
#include <thread>
#include <variant>

#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/journal_failure.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"

namespace nv::journal {
namespace {

using Outcome = std::variant<std::optional<Bytes>, std::exception_ptr>;

// One provider message: exactly one of the reply, the immediate send failure and the time-out
// completes it; whichever comes later finds nothing to complete.
class DirectJournalResponse {
 public:
  // Must be called before finish() can run, because finish() empties promise_; message() takes the
  // future before it sends.
  std::future<std::optional<Bytes>> future() { return promise_->get_future(); }

  void finish(Outcome outcome) {
    std::optional<std::promise<std::optional<Bytes>>> taken;
    {
      std::lock_guard lk(lock_);
      taken.swap(promise_);
    }
    // The swap under the lock leaves promise_ empty, so a second caller takes nothing and the
    // promise is never set twice, which would throw std::future_error.
    if (!taken) return;
    if (auto* bytes = std::get_if<std::optional<Bytes>>(&outcome)) taken->set_value(std::move(*bytes));
    else taken->set_exception(std::get<std::exception_ptr>(outcome));
  }

 private:
  std::mutex lock_;
  std::optional<std::promise<std::optional<Bytes>>> promise_{std::in_place};
};

// One timer thread for the process; a timer is never cancelled, it finds its message done.
class Timers {
 public:
  static Timers& shared() {
    static Timers* t = new Timers();  // never destroyed: a timer may still be due at exit
    return *t;
  }
  void after(std::chrono::milliseconds d, std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      due_.emplace(std::chrono::steady_clock::now() + d, std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  Timers() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // The key stays valid while the lock is released: only this thread erases, and inserting
        // into a multimap moves no elements.
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto fn = std::move(first->second);
      due_.erase(first);
      // The callback runs unlocked so that it or another thread can call after() meanwhile.
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
};

void recordFailure() { DiagnosticJournal::record("ui_diagnostics", {{"phase", "failed"}, {"result", "connection"}}); }

}  // namespace

DirectJournalClient::DirectJournalClient(Options options) : options_(std::move(options)) {}

DirectJournalClient& DirectJournalClient::shared() {
  static DirectJournalClient* client = [] {
    Options o;
    o.managers = std::make_shared<platform::HostTunnelManagers>(platform::HostTunnelManagers::Options{
        .secretsRoot = platform::FileSecretStore().root(),
        .secretsGroup = settings::get("NeravelKeychainGroup").value_or("")});
    o.store = std::make_shared<app::ProfileStore>();
    return new DirectJournalClient(std::move(o));
  }();
  return *client;
}

bool DirectJournalClient::sync() {
  std::unique_lock lk(mu_);
  if (syncing_) {
    // Copied before unlocking, since the caller that runs the pull resets syncing_ when it ends.
    auto running = *syncing_;
    lk.unlock();
    return running.get();
  }
  std::promise<bool> done;
  syncing_ = done.get_future().share();
  lk.unlock();
  bool result = pull();
  done.set_value(result);
  lk.lock();
  syncing_.reset();
  return result;
}

bool DirectJournalClient::pull() {
  try {
    auto managers = options_.managers->loadAll();
    if (managers.empty()) return true;
    auto key = app::DirectTunnelProfile::deviceKey(*options_.store);
    const platform::TunnelProviderManager* chosen = nullptr;
    for (const auto& m : managers) {
      if (m.tunnelProvider && m.providerBundleIdentifier == options_.providerIdentifier &&
          app::DirectTunnelProfile::belongsToUser(m.providerConfiguration, key)) {
        // The pointer refers into managers, which outlives the loop below. The first match ends
        // the search even if it has no session.
        chosen = &m;
        break;
      }
    }
    if (!chosen || !chosen->connection) return true;
    auto token = DirectJournal::ownerToken(*options_.store);
    auto request = DirectJournal::request(token, {});
    for (;;) {
      auto reply = message(request, *chosen->connection);
      if (!reply || reply->empty() || reply->size() > replyLimit) break;
      auto page = DirectJournal::decodePage(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
      if (page.empty()) return true;
      // If this throws, the next request is never built, so the page's ids are not sent and the
      // host is not told to delete the lines.
      DiagnosticJournal::receive(page);
      // Every line of the page is acknowledged, stored or skipped, so the host deletes them all.
      std::vector<app::UUID> ids;
      for (const auto& l : page) ids.push_back(l.id);
      request = DirectJournal::request(token, ids);
    }
  } catch (...) {
  }
  recordFailure();
  return false;
}

std::optional<Bytes> DirectJournalClient::message(const Bytes& request, platform::ProviderSession& session) {
  auto response = std::make_shared<DirectJournalResponse>();
  auto answer = response->future();
  try {
    session.sendProviderMessage(request, [response](std::optional<Bytes> reply) { response->finish(std::move(reply)); });
  } catch (...) {
    // Going through finish() lets a reply that came before the exception win; otherwise get()
    // rethrows the exception to pull().
    response->finish(std::current_exception());
    return answer.get();
  }
  // The reply callback and the timer each share ownership of the response, as either may run after
  // this method has returned.
  Timers::shared().after(options_.timeout, [response] {
    response->finish(std::make_exception_ptr(JournalFailure::storage()));
  });
  return answer.get();
}

}  // namespace nv::journal
