// Extension activation, in place of the platform's system-extension requests: the application
// asks for its tunnel host by identifier; the activator answers through the request's delegate
// on the request's queue: the host needs the user's approval, the installed host's version is to
// be replaced or kept, the activation finished, or it failed with a code of activationDomain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nv::platform {

// Runs a callback on the thread that owns the request (the application's main thread).
using CallbackQueue = std::function<void(std::function<void()>)>;

inline constexpr const char* activationDomain = "neravel.activation";

// Failure codes of activationDomain.
namespace activation_code {
inline constexpr int64_t unknown = 1;
inline constexpr int64_t unsupportedLocation = 3;
inline constexpr int64_t notFound = 4;         // no tunnel host is installed
inline constexpr int64_t forbidden = 10;       // the host's policy refuses this user
inline constexpr int64_t cancelled = 11;
inline constexpr int64_t superseded = 12;
inline constexpr int64_t authorizationRequired = 13;  // the socket refuses this user
}  // namespace activation_code

struct ActivationError {
  std::string domain;
  int64_t code = 0;
};

struct ExtensionProperties {
  std::string identifier;
  std::string shortVersion;  // "0.1.0"
  std::string buildVersion;  // "1"
};

enum class ReplacementAction { cancel, replace };
enum class ActivationResult : int64_t { completed = 0, willCompleteAfterReboot = 1 };

class ActivationRequest;

class ActivationDelegate {
 public:
  virtual ~ActivationDelegate() = default;
  virtual void requestNeedsUserApproval(const ActivationRequest& request) = 0;
  virtual ReplacementAction actionForReplacing(const ActivationRequest& request, const ExtensionProperties& existing,
                                               const ExtensionProperties& offered) = 0;
  virtual void didFinish(const ActivationRequest& request, ActivationResult result) = 0;
  virtual void didFail(const ActivationRequest& request, const ActivationError& error) = 0;
};

// One request; its identity tells the delegate which request a callback is about.
class ActivationRequest {
 public:
  ActivationRequest(std::string identifier, CallbackQueue queue) : identifier_(std::move(identifier)), queue_(std::move(queue)) {}
  const std::string& identifier() const { return identifier_; }
  const CallbackQueue& queue() const { return queue_; }
  // Held weakly, as the platform holds a request's delegate.
  std::weak_ptr<ActivationDelegate> delegate;

 private:
  std::string identifier_;
  CallbackQueue queue_;
};

class ExtensionActivator {
 public:
  virtual ~ExtensionActivator() = default;
  // Takes the request; the answers come later through its delegate on its queue.
  virtual void submit(std::shared_ptr<ActivationRequest> request) = 0;
};

}  // namespace nv::platform
