/*
 * Records submitted requests under a mutex and lets a test play the platform's part later.
 * Submitting answers nothing; the test picks a request and calls one of the answer methods, which
 * share one helper that posts the delegate call onto that request's queue. The recorded list is
 * never trimmed, so answered requests stay in it.
 */
#include "clients/linux/Platform/activation/fake_activator.hpp"

namespace nv::platform {

namespace {

// The delegate is looked up when the queue runs the closure, so one that has gone by then gets no
// call. The captured r keeps the request alive until that moment.
void post(const std::shared_ptr<ActivationRequest>& r, std::function<void(ActivationDelegate&)> f) {
  r->queue()([r, f = std::move(f)] {
    if (auto d = r->delegate.lock()) f(*d);
  });
}

}  // namespace

void FakeActivator::submit(std::shared_ptr<ActivationRequest> request) {
  std::lock_guard lk(mu_);
  requests_.push_back(std::move(request));
}

std::vector<std::shared_ptr<ActivationRequest>> FakeActivator::submitted() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::shared_ptr<ActivationRequest> FakeActivator::last() const {
  std::lock_guard lk(mu_);
  return requests_.empty() ? nullptr : requests_.back();
}

void FakeActivator::needsApproval(const std::shared_ptr<ActivationRequest>& r) {
  post(r, [r](ActivationDelegate& d) { d.requestNeedsUserApproval(*r); });
}

void FakeActivator::finish(const std::shared_ptr<ActivationRequest>& r, ActivationResult result) {
  post(r, [r, result](ActivationDelegate& d) { d.didFinish(*r, result); });
}

void FakeActivator::fail(const std::shared_ptr<ActivationRequest>& r, ActivationError error) {
  post(r, [r, error](ActivationDelegate& d) { d.didFail(*r, error); });
}

void FakeActivator::askReplacement(const std::shared_ptr<ActivationRequest>& r, ExtensionProperties existing,
                                   ExtensionProperties offered, std::function<void(ReplacementAction)> answer) {
  post(r, [r, existing, offered, answer](ActivationDelegate& d) {
    auto a = d.actionForReplacing(*r, existing, offered);
    // An empty answer, the default, still lets the delegate be asked; its action is then dropped.
    if (answer) answer(a);
  });
}

}  // namespace nv::platform
