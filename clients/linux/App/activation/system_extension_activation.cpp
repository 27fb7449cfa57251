/*
 * Drives one activation request at a time and reports its end to at most one waiting caller. The
 * coroutine activate registers a callback through the Done overload and parks until the callback
 * stores an outcome. The request's answers arrive through the delegate methods, which ignore any
 * request but the current one and end in finish. Request and waiter have separate lifetimes: a
 * cancelled wait leaves the request running, and the next caller joins it. The state has no lock,
 * so all calls must stay on the main thread.
 */
#include "clients/linux/App/activation/system_extension_activation.hpp"

#include <cctype>

#include "clients/linux/Platform/activation/host_activator.hpp"
#include "clients/linux/Shared/common/cancelled.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"

namespace nv::app {

namespace {

std::string messageOf(ActivationIssue::Case c, int64_t code) {
  switch (c) {
    case ActivationIssue::Case::failed:
      return "Система не смогла включить сетевое расширение Neravel VPN (код " + std::to_string(code) +
             "). Повторите подключение.";
    case ActivationIssue::Case::location:
      return "Перетащите Neravel VPN в папку «Программы», запустите его оттуда и подключите VPN.";
    case ActivationIssue::Case::restart:
      return "Для включения расширения требуется перезагрузить компьютер. После перезагрузки подключите VPN.";
    case ActivationIssue::Case::denied:
      return "Система не разрешила активацию сетевого расширения Neravel VPN. Проверьте разрешение в системных "
             "настройках и повторите подключение.";
    case ActivationIssue::Case::newerInstalled:
      return "На этом компьютере уже установлено более новое расширение Neravel VPN. Откройте последнюю версию приложения.";
  }
  return {};
}

using Kind = SystemExtensionActivation::Outcome::Kind;

SystemExtensionActivation::Outcome failure(std::exception_ptr e) { return {Kind::failed, std::move(e)}; }

}  // namespace

// The text is built here so that what(), which is noexcept, only returns a stored string. The code
// appears in the text for failed alone.
ActivationIssue::ActivationIssue(Case c, int64_t code) : case_(c), code_(code), message_(messageOf(c, code)) {}

// Walks both texts together, taking a whole run of digits as one step where both have a digit and
// a single character otherwise. "1.02" equals "1.2", since leading zeros are skipped.
int compareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Leading zeros do not count; then the longer run is the larger number.
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Comparing lengths before digits avoids converting to an integer, so a run of any length
      // cannot overflow. For "10" against "9", two digits against one give 1; equal lengths are
      // settled by the digits in order.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      if (int c = a.compare(si, ei - si, b, sj, ej - sj)) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // One text has ended with everything equal so far, so the one with something left is higher:
  // "1.2.0" is above "1.2".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::shared_ptr<SystemExtensionActivation> SystemExtensionActivation::make(Submit submit, platform::CallbackQueue main) {
  return std::shared_ptr<SystemExtensionActivation>(new SystemExtensionActivation(std::move(submit), std::move(main)));
}

std::shared_ptr<SystemExtensionActivation> SystemExtensionActivation::make(Submit submit) {
  return make(std::move(submit), [](std::function<void()> f) { tasks::detail::post(std::move(f)); });
}

tasks::Async<void> SystemExtensionActivation::activate(std::string identifier, std::function<void()> onApproval) {
  // Keeps the object alive while the coroutine is suspended, even if the caller drops its own
  // pointer.
  auto self = shared_from_this();
  // This test precedes the cancellation check, so a cancelled task that finds another caller
  // waiting gets busy.
  if (waiter_) throw ProfileIssue(ProfileIssue::Case::busy);
  tasks::checkCancellation();
  struct Wait {
    std::optional<Outcome> outcome;
    tasks::detail::WakeupPtr wake;
  };
  // The callback holds its own reference to this slot, so it can write the outcome without
  // depending on the coroutine's frame.
  auto wait = std::make_shared<Wait>();
  auto id = activate(identifier, std::move(onApproval), [wait](Outcome o) {
    wait->outcome = std::move(o);
    tasks::detail::fire(wait->wake);
  });
  {
    // A late cancellation never ends a newer caller's wait.
    std::weak_ptr<SystemExtensionActivation> weak = self;
    // The handler only posts to the loop and changes no state itself. The weak pointer lets the
    // object go in the meantime, and the id ties the cancellation to this wait.
    auto registration = tasks::onCancel([weak, id] {
      tasks::detail::post([weak, id] {
        if (auto s = weak.lock(); s && id) s->cancelWaiter(*id);
      });
    });
    // The callback may already have run, if the submit action answered at once. No wake-up would
    // follow then, so parking would never end.
    if (!wait->outcome) co_await tasks::detail::park(&wait->wake);
  }
  switch (wait->outcome->kind) {
    case Outcome::Kind::completed: co_return;
    case Outcome::Kind::cancelled: throw Cancelled();
    case Outcome::Kind::failed: std::rethrow_exception(wait->outcome->error);
  }
}

SystemExtensionActivation::Submit SystemExtensionActivation::hostSubmit() {
  // Copies of the returned function share this one activator and keep it alive.
  auto activator = std::make_shared<platform::HostActivator>(platform::HostActivator::defaults());
  return [activator](std::shared_ptr<platform::ActivationRequest> r) { activator->submit(std::move(r)); };
}

std::optional<UUID> SystemExtensionActivation::activate(const std::string& identifier, std::function<void()> onApproval,
                                                        Done done) {
  if (waiter_) {
    done(failure(std::make_exception_ptr(ProfileIssue(ProfileIssue::Case::busy))));
    return std::nullopt;
  }
  auto id = UUID::random();
  // The waiter is registered before the request is submitted, so an answer given during submit_
  // finds it.
  waiterID_ = id;
  waiter_ = std::move(done);
  approval_ = std::move(onApproval);
  if (request_) {
    // An earlier caller stopped waiting: join its request.
    if (awaitingApproval_ && approval_) approval_();
    return id;
  }
  // request_ is set before submit_ because the delegate methods ignore any request that is not the
  // current one.
  request_ = std::make_shared<platform::ActivationRequest>(identifier, main_);
  request_->delegate = weak_from_this();
  submit_(request_);
  return id;
}

void SystemExtensionActivation::cancelWait() {
  // The callback is moved out and the fields are cleared before it runs, so it may start a new
  // activation without being refused as busy. The request and its approval flag stay for the next
  // caller to join.
  auto w = std::move(waiter_);
  waiter_ = nullptr;
  waiterID_.reset();
  approval_ = nullptr;
  if (w) w({Kind::cancelled, nullptr});
}

void SystemExtensionActivation::cancelWaiter(const UUID& id) {
  // An empty waiterID_ equals no id, so a cancellation that arrives after the wait has ended does
  // nothing.
  if (waiterID_ == id) cancelWait();
}

void SystemExtensionActivation::requestNeedsUserApproval(const platform::ActivationRequest& r) {
  if (!current(r) || awaitingApproval_) return;
  // Set even when nobody is waiting, so that a caller who joins later is told at once.
  awaitingApproval_ = true;
  if (approval_) approval_();
}

platform::ReplacementAction SystemExtensionActivation::actionForReplacing(const platform::ActivationRequest& r,
                                                                          const platform::ExtensionProperties& existing,
                                                                          const platform::ExtensionProperties& offered) {
  if (!current(r)) return platform::ReplacementAction::cancel;
  int c = compareVersions(offered.shortVersion, existing.shortVersion);
  // The build version only breaks a tie: offering 1.10 over 1.9 replaces whatever the builds are,
  // while build 5 over build 7 of the same version is a downgrade. Equal versions replace.
  bool downgrade = c < 0 || (c == 0 && compareVersions(offered.buildVersion, existing.buildVersion) < 0);
  // Remembered because the refusal reaches the caller only later, when didFail reports the end of
  // the request.
  rejectedDowngrade_ = downgrade;
  return downgrade ? platform::ReplacementAction::cancel : platform::ReplacementAction::replace;
}

void SystemExtensionActivation::didFinish(const platform::ActivationRequest& r, platform::ActivationResult result) {
  if (!current(r)) return;
  switch (result) {
    case platform::ActivationResult::completed: finish({Kind::completed, nullptr}); break;
    case platform::ActivationResult::willCompleteAfterReboot:
      // The host is not active until the reboot, so this result is a failure for the caller, who
      // needs a running host.
      finish(failure(std::make_exception_ptr(ActivationIssue(ActivationIssue::Case::restart))));
      break;
    default: finish(failure(std::make_exception_ptr(ActivationIssue::failed(int64_t(result))))); break;
  }
}

void SystemExtensionActivation::didFail(const platform::ActivationRequest& r, const platform::ActivationError& e) {
  if (!current(r)) return;
  using C = ActivationIssue::Case;
  namespace code = platform::activation_code;
  auto issue = [](ActivationIssue i) { return failure(std::make_exception_ptr(i)); };
  // Checked before the code: after a refused downgrade, even a cancelled code must be reported as
  // newerInstalled and not as a plain cancellation.
  if (rejectedDowngrade_) return finish(issue(ActivationIssue(C::newerInstalled)));
  // Codes from another domain may share numbers with the ones below, so they are never matched
  // against them.
  if (e.domain != platform::activationDomain) return finish(issue(ActivationIssue::failed(e.code)));
  switch (e.code) {
    case code::unsupportedLocation: return finish(issue(ActivationIssue(C::location)));
    case code::forbidden:
    case code::authorizationRequired: return finish(issue(ActivationIssue(C::denied)));
    case code::cancelled:
    case code::superseded: return finish({Kind::cancelled, nullptr});
    default: return finish(issue(ActivationIssue::failed(e.code)));
  }
}

void SystemExtensionActivation::finish(Outcome outcome) {
  // Everything is reset before the callback runs, so it can call activate again and get a fresh
  // request. Without a waiter the outcome is dropped, and the next activate submits anew.
  auto w = std::move(waiter_);
  request_.reset();
  waiterID_.reset();
  approval_ = nullptr;
  awaitingApproval_ = false;
  rejectedDowngrade_ = false;
  waiter_ = nullptr;
  if (w) w(std::move(outcome));
}

}  // namespace nv::app
