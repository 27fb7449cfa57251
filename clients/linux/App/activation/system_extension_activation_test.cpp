// The activation call over the fake activator, with a main queue that the test drains.
#include <gtest/gtest.h>

#include <deque>

#include "clients/linux/App/activation/system_extension_activation.hpp"
#include "clients/linux/Platform/activation/fake_activator.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"

using namespace nv::app;
using namespace nv::platform;
using Kind = SystemExtensionActivation::Outcome::Kind;

namespace {

const std::string kID = "app.neravel.vpn.PacketTunnel";

// Both collaborators are passed in as functions: requests go to the fake, and work for the main
// queue waits in the deque until drain(), so a test decides when callbacks take effect. Outcomes
// and approval calls pile up across activations unless a test clears them.
class Activation : public ::testing::Test {
 protected:
  std::deque<std::function<void()>> queue;
  FakeActivator fake;
  // The lambdas use queue and fake through this. Both are declared earlier, so they are built
  // before this pointer and destroyed after it.
  std::shared_ptr<SystemExtensionActivation> activation = SystemExtensionActivation::make(
      [this](auto r) { fake.submit(std::move(r)); }, [this](std::function<void()> f) { queue.push_back(std::move(f)); });
  int approvals = 0;
  std::vector<SystemExtensionActivation::Outcome> outcomes;

  // Each function is moved out and popped before it runs, because it may post another one to the
  // deque; the loop runs those too.
  void drain() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
  std::optional<nv::app::UUID> activate() {
    return activation->activate(kID, [this] { ++approvals; }, [this](auto o) { outcomes.push_back(std::move(o)); });
  }
  // Gives none when the outcome has no error, when the error is of another type, and when i is out
  // of range, since at() throws inside the try.
  template <class E>
  std::optional<E> error(size_t i = 0) {
    try {
      if (outcomes.at(i).error) std::rethrow_exception(outcomes.at(i).error);
    } catch (const E& e) {
      return e;
    } catch (...) {
    }
    return std::nullopt;
  }
};

}  // namespace

TEST_F(Activation, CompletesWithoutApproval) {
  activate();
  ASSERT_EQ(fake.submitted().size(), 1u);
  EXPECT_EQ(fake.last()->identifier(), kID);
  fake.finish(fake.last(), ActivationResult::completed);
  drain();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, Kind::completed);
  EXPECT_EQ(approvals, 0);
  EXPECT_FALSE(activation->hasRequest());
}

TEST_F(Activation, ApprovalRunsOnceAndAJoiningCallerIsToldAtOnce) {
  activate();
  auto r = fake.last();
  fake.needsApproval(r);
  // Asked twice before the drain, so both notices are handled in one go and must still count as a
  // single approval call.
  fake.needsApproval(r);
  drain();
  EXPECT_EQ(approvals, 1);
  EXPECT_TRUE(activation->awaitingApproval());

  // The caller gives up; the request stays, and the next caller joins it.
  activation->cancelWait();
  // Checked without a drain: cancelWait() reports its outcome before it returns.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, Kind::cancelled);
  activate();
  EXPECT_EQ(fake.submitted().size(), 1u);
  // The count rises from 1 to 2 inside activate(), again with no drain, although no second request
  // was submitted.
  EXPECT_EQ(approvals, 2);
  fake.finish(r, ActivationResult::completed);
  drain();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].kind, Kind::completed);
  EXPECT_FALSE(activation->awaitingApproval());
}

TEST_F(Activation, ReplacementByNumericVersions) {
  struct Case {
    const char *installed, *installedBuild, *offered, *offeredBuild;
    bool replace;
  } cases[] = {
      {"2.0", "1", "1.9", "1", false},  {"1.9", "1", "1.10", "1", true},  {"1.4", "15", "1.4", "9", false},
      {"1.4", "15", "1.4", "15", true}, {"1.4", "15", "1.4", "16", true}, {"1.4", "9", "1.5", "1", true},
  };
  // Each round has to end its request, or the next activate() would join it. Outcomes are not
  // cleared here, so the checks look at the last one.
  for (auto& c : cases) {
    activate();
    auto r = fake.last();
    std::optional<ReplacementAction> answer;
    fake.askReplacement(r, {kID, c.installed, c.installedBuild}, {kID, c.offered, c.offeredBuild},
                        [&](ReplacementAction a) { answer = a; });
    drain();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer == ReplacementAction::replace, c.replace) << c.installed << "/" << c.offered;
    // The platform fails a refused replacement; whatever the error, it means a newer host.
    if (c.replace) fake.finish(r, ActivationResult::completed);
    else fake.fail(r, {activationDomain, activation_code::unknown});
    drain();
    if (c.replace) {
      EXPECT_EQ(outcomes.back().kind, Kind::completed);
    } else {
      auto e = error<ActivationIssue>(outcomes.size() - 1);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind(), ActivationIssue::Case::newerInstalled);
    }
  }
}

// The domain counts as well as the code: 10 means denied in activationDomain but failed in
// other.domain, where the code is kept for the message.
TEST_F(Activation, FailuresAndResults) {
  using C = ActivationIssue::Case;
  struct Case {
    std::string domain;
    int64_t code;
    std::optional<C> issue;  // none: cancelled
  } cases[] = {
      {activationDomain, 3, C::location}, {activationDomain, 10, C::denied},  {activationDomain, 13, C::denied},
      {activationDomain, 11, std::nullopt}, {activationDomain, 12, std::nullopt}, {activationDomain, 8, C::failed},
      {"other.domain", 10, C::failed},
  };
  for (auto& c : cases) {
    outcomes.clear();
    activate();
    fake.fail(fake.last(), {c.domain, c.code});
    drain();
    ASSERT_EQ(outcomes.size(), 1u);
    if (!c.issue) {
      EXPECT_EQ(outcomes[0].kind, Kind::cancelled) << c.code;
      continue;
    }
    auto e = error<ActivationIssue>();
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->kind(), *c.issue) << c.code;
    if (*c.issue == C::failed) {
      EXPECT_EQ(e->code(), c.code);
    }
  }
  EXPECT_EQ(std::string(ActivationIssue::failed(8).what()),
            "Система не смогла включить сетевое расширение Neravel VPN (код 8). Повторите подключение.");

  outcomes.clear();
  activate();
  // A finish can still be an error: this result reaches the caller as a restart issue, not as
  // completed.
  fake.finish(fake.last(), ActivationResult::willCompleteAfterReboot);
  drain();
  auto e = error<ActivationIssue>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), C::restart);
}

TEST_F(Activation, StaleRequestsAndWaitsAreIgnored) {
  activate();
  auto old = fake.last();
  fake.finish(old, ActivationResult::completed);
  drain();
  activate();
  auto now = fake.last();
  ASSERT_NE(old, now);
  // Callbacks about the finished request change nothing; its replacement question is refused.
  std::optional<ReplacementAction> answer;
  // A live request would accept 1.0 to 2.0, so the cancel answer can only come from the request
  // being stale.
  fake.askReplacement(old, {kID, "1.0", "1"}, {kID, "2.0", "1"}, [&](ReplacementAction a) { answer = a; });
  fake.needsApproval(old);
  fake.fail(old, {activationDomain, 10});
  fake.finish(old, ActivationResult::completed);
  drain();
  EXPECT_EQ(answer, ReplacementAction::cancel);
  EXPECT_EQ(approvals, 0);
  // This one outcome is the first activation's completion; the stale failure and finish added
  // nothing.
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(activation->waiting());

  // A second caller is busy at once, and the first waits on.
  std::vector<SystemExtensionActivation::Outcome> second;
  EXPECT_FALSE(activation->activate(kID, {}, [&](auto o) { second.push_back(o); }));
  ASSERT_EQ(second.size(), 1u);
  try {
    std::rethrow_exception(second[0].error);
  } catch (const ProfileIssue& p) {
    EXPECT_EQ(p.kind(), ProfileIssue::Case::busy);
  }
  EXPECT_TRUE(activation->waiting());

  // A late cancellation of an earlier wait does not end this one.
  auto first = activate();  // busy too: returns none
  // This call used the fixture's callback, so its busy outcome went into outcomes as well. The
  // final check therefore reads back() and not a fixed index.
  EXPECT_FALSE(first);
  // A random id matches no current wait, so the wait must survive it.
  activation->cancelWaiter(nv::app::UUID::random());
  EXPECT_TRUE(activation->waiting());
  fake.finish(now, ActivationResult::completed);
  drain();
  EXPECT_EQ(outcomes.back().kind, Kind::completed);
}
