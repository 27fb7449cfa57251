/*
 * Answers an activation request by asking the tunnel host who it is, on a thread started for each
 * submit. That thread polls the host until it answers, refuses, proves not to be installed, or the
 * job is ended by a newer submit or by destruction. Results travel back as closures on the
 * request's own queue. The mutex of the activator guards the current job and the thread list,
 * while each job has its own mutex and condition variable for its end flag, so ending a job wakes
 * its thread at once.
 */
#include "clients/linux/Platform/activation/host_activator.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"

#ifndef NV_HOST_VERSION
#define NV_HOST_VERSION "0.0.0"
#endif
#ifndef NV_HOST_BUILD
#define NV_HOST_BUILD "1"
#endif

namespace nv::platform {
namespace fs = std::filesystem;

// Shared by the activator and the job's thread, so it lives as long as either still needs it.
struct HostActivator::Job {
  std::shared_ptr<ActivationRequest> request;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // superseded or the activator goes

  void post(std::function<void(ActivationDelegate&, const ActivationRequest&)> f) {
    // The closure holds the request and not the job, so it can still run after the job and the
    // activator are gone.
    auto r = request;
    r->queue()([r, f = std::move(f)] {
      if (auto d = r->delegate.lock()) f(*d, *r);
    });
  }
  void fail(int64_t code) {
    post([code](ActivationDelegate& d, const ActivationRequest& r) { d.didFail(r, {activationDomain, code}); });
  }
  // False once the job ended during the wait.
  bool wait(std::chrono::milliseconds t) {
    std::unique_lock lk(mu);
    // The predicate form returns the value of ended, so an end() that came before the wait is seen
    // at once and a spurious wake-up does not cut the wait short.
    return !cv.wait_for(lk, t, [&] { return ended; });
  }
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
  bool isEnded() {
    std::lock_guard lk(mu);
    return ended;
  }
};

HostActivator::Options HostActivator::defaults() {
  Options o;
  o.socket = tunnelSocketPath();
  o.offered = {"app.neravel.vpn.PacketTunnel", NV_HOST_VERSION, NV_HOST_BUILD};
  for (const char* d : {"/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"})
    o.installed.push_back(fs::path(d) / "neravel-tunnel.service");
  // A configured program replaces the guess beside this executable. If the executable's link
  // cannot be read, the unit paths stay as the only marks.
  if (auto p = settings::get("NeravelTunnelProgram"); p && !p->empty()) {
    o.installed.push_back(*p);
  } else {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) o.installed.push_back(exe.parent_path() / "neravel-tunnel");
  }
  return o;
}

HostActivator::HostActivator(Options options) : options_(std::move(options)) {}

// The threads use options_ through this, so they must be joined before the members go. A thread
// inside a call to the host is not interrupted; it is joined once that call returns and the end
// flag is seen.
HostActivator::~HostActivator() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (current_) current_->end();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void HostActivator::submit(std::shared_ptr<ActivationRequest> request) {
  auto job = std::make_shared<Job>();
  job->request = std::move(request);
  std::lock_guard lk(mu_);
  // A job that has marked itself ended was already answered, so it gets no superseded failure.
  if (current_ && !current_->isEnded()) {
    current_->end();
    current_->fail(activation_code::superseded);
  }
  current_ = job;
  threads_.emplace_back([this, job] { run(job); });
}

void HostActivator::run(std::shared_ptr<Job> job) {
  if (job->request->identifier() != options_.offered.identifier) {
    job->fail(activation_code::notFound);
    return;
  }
  HostTunnelManagers host({.socket = options_.socket, .timeout = std::chrono::seconds(5)});
  // Set after the first unanswered attempt, so approval is requested once and the install marks
  // are not looked at again in later rounds.
  bool askedApproval = false;
  for (;;) {
    if (job->isEnded()) return;
    try {
      auto hello = host.hello();
      ExtensionProperties existing{hello.value("identifier", ""), hello.value("version", ""), hello.value("build", "")};
      if (existing.identifier != options_.offered.identifier) {
        job->fail(activation_code::notFound);
        return;
      }
      // Copied because the closure runs later on the request's queue, when this activator may be
      // gone.
      auto offered = options_.offered;
      job->post([existing, offered](ActivationDelegate& d, const ActivationRequest& r) {
        if (d.actionForReplacing(r, existing, offered) == ReplacementAction::replace)
          d.didFinish(r, ActivationResult::completed);
        else
          d.didFail(r, {activationDomain, activation_code::cancelled});
      });
      job->end();
      return;
    } catch (const ProviderError& e) {
      // The names cross here: the reason policy becomes the code forbidden, and the reason
      // forbidden becomes authorizationRequired. Of the reasons, only unreachable leads on to the
      // polling below.
      if (e.reason() == ProviderError::Reason::forbidden || e.reason() == ProviderError::Reason::policy) {
        job->fail(e.reason() == ProviderError::Reason::policy ? activation_code::forbidden
                                                              : activation_code::authorizationRequired);
        job->end();
        return;
      }
      if (e.reason() != ProviderError::Reason::unreachable) {
        job->fail(activation_code::unknown);
        job->end();
        return;
      }
    }
    if (!askedApproval) {
      bool present = false;
      for (const auto& p : options_.installed) present = present || (!p.empty() && ::access(p.c_str(), F_OK) == 0);
      if (!present) {
        job->fail(activation_code::notFound);
        job->end();
        return;
      }
      askedApproval = true;
      job->post([](ActivationDelegate& d, const ActivationRequest& r) { d.requestNeedsUserApproval(r); });
    }
    // With the default poll of 500 ms an unreachable host is asked again about twice a second,
    // plus the time each attempt takes.
    if (!job->wait(options_.poll)) return;
  }
}

}  // namespace nv::platform
