// Activation of the tunnel host before a tunnel start: one call that ends when the host is
// active, and fails with an ActivationIssue or ends cancelled otherwise. All of it runs on the
// application's main thread: the requests deliver their callbacks there.
//
// activate(identifier, onApproval) is the call for the controller's tasks. Beneath it is a
// callback-shaped form whose done runs exactly once on the main thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clients/linux/App/tasks/tasks.hpp"
#include "clients/linux/Platform/activation/activation.hpp"
#include "clients/linux/Shared/common/uuid.hpp"

namespace nv::app {

class ActivationIssue : public std::exception {
 public:
  enum class Case { failed, location, restart, denied, newerInstalled };
  static ActivationIssue failed(int64_t code) { return ActivationIssue(Case::failed, code); }
  explicit ActivationIssue(Case c, int64_t code = 0);
  Case kind() const { return case_; }
  int64_t code() const { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }
  bool operator==(const ActivationIssue& o) const { return case_ == o.case_ && code_ == o.code_; }

 private:
  Case case_;
  int64_t code_;
  std::string message_;
};

// Compares version texts as the platform does: runs of digits as numbers, so that "1.10" is
// above "1.9"; everything else character by character. Negative, zero or positive.
int compareVersions(const std::string& a, const std::string& b);

class SystemExtensionActivation final : public platform::ActivationDelegate,
                                        public std::enable_shared_from_this<SystemExtensionActivation> {
 public:
  using Submit = std::function<void(std::shared_ptr<platform::ActivationRequest>)>;
  struct Outcome {
    enum class Kind { completed, cancelled, failed };
    Kind kind = Kind::completed;
    std::exception_ptr error;  // failed: an ActivationIssue or ProfileIssue::busy
  };
  using Done = std::function<void(Outcome)>;

  // main: runs callbacks on the main thread; requests deliver their answers through it.
  static std::shared_ptr<SystemExtensionActivation> make(Submit submit, platform::CallbackQueue main);
  // On the task layer's loop.
  static std::shared_ptr<SystemExtensionActivation> make(Submit submit = hostSubmit());
  // The default submit action: the process's activator of the tunnel host.
  static Submit hostSubmit();

  // Returns once the host is active; throws ProfileIssue::busy while another call waits, an
  // ActivationIssue, or Cancelled (the task was cancelled, or the request cancelled or
  // superseded). Cancelling the task ends only this wait: the request stays.
  tasks::Async<void> activate(std::string identifier, std::function<void()> onApproval);

  // Waits for the activation of identifier; returns the wait's id, or none when another call
  // waits already (done then gets ProfileIssue::busy at once). onApproval runs when the host
  // needs the user's approval while this call waits (once per request), and at once when the
  // request joined is already waiting for approval.
  std::optional<UUID> activate(const std::string& identifier, std::function<void()> onApproval, Done done);
  // Stops waiting: the waiting call ends cancelled; the request stays with the activator.
  void cancelWait();
  // The cancellation handler's step, on the main thread: only the wait with this id ends.
  void cancelWaiter(const UUID& id);

  void requestNeedsUserApproval(const platform::ActivationRequest& request) override;
  platform::ReplacementAction actionForReplacing(const platform::ActivationRequest& request,
                                                 const platform::ExtensionProperties& existing,
                                                 const platform::ExtensionProperties& offered) override;
  void didFinish(const platform::ActivationRequest& request, platform::ActivationResult result) override;
  void didFail(const platform::ActivationRequest& request, const platform::ActivationError& error) override;

  // For tests: the state between calls.
  bool waiting() const { return static_cast<bool>(waiter_); }
  bool hasRequest() const { return static_cast<bool>(request_); }
  bool awaitingApproval() const { return awaitingApproval_; }

 private:
  SystemExtensionActivation(Submit submit, platform::CallbackQueue main) : submit_(std::move(submit)), main_(std::move(main)) {}
  bool current(const platform::ActivationRequest& r) const { return request_ && request_.get() == &r; }
  void finish(Outcome outcome);

  Submit submit_;
  platform::CallbackQueue main_;
  std::shared_ptr<platform::ActivationRequest> request_;
  Done waiter_;
  std::optional<UUID> waiterID_;
  std::function<void()> approval_;
  bool awaitingApproval_ = false;
  bool rejectedDowngrade_ = false;
};

}  // namespace nv::app
