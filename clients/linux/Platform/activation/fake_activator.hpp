// An activator for tests: keeps every submitted request and answers only when the test says,
// on the request's own queue, as the platform would.
#pragma once

#include <mutex>
#include <vector>

#include "clients/linux/Platform/activation/activation.hpp"

namespace nv::platform {

class FakeActivator final : public ExtensionActivator {
 public:
  void submit(std::shared_ptr<ActivationRequest> request) override;

  std::vector<std::shared_ptr<ActivationRequest>> submitted() const;
  std::shared_ptr<ActivationRequest> last() const;

  // Each posts the delegate callback for the request onto its queue.
  void needsApproval(const std::shared_ptr<ActivationRequest>& r);
  void finish(const std::shared_ptr<ActivationRequest>& r, ActivationResult result);
  void fail(const std::shared_ptr<ActivationRequest>& r, ActivationError error);
  // Asks the replacement question; `answer` gets the delegate's action on the queue's thread.
  void askReplacement(const std::shared_ptr<ActivationRequest>& r, ExtensionProperties existing,
                      ExtensionProperties offered, std::function<void(ReplacementAction)> answer = {});

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ActivationRequest>> requests_;
};

}  // namespace nv::platform
