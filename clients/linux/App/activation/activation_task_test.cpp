// The activation as the controller's tasks call it, on a real loop with the fake activator.
#include <gtest/gtest.h>

#include "clients/linux/App/activation/system_extension_activation.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/Platform/activation/fake_activator.hpp"
#include "clients/linux/Shared/profiles/profile_issue.hpp"

using namespace nv::app;
using namespace nv::app::tasks;
using namespace nv::platform;
using nv::app::tasks::testing::finish;
using nv::app::tasks::testing::runUntil;

namespace {
const std::string kID = "app.neravel.vpn.PacketTunnel";
}

// Runs two activations in a row on one object: the first succeeds after an approval, the second is
// refused. It also shows that a finished request leaves no state that would block the next.
TEST(ActivationTask, ReturnsOnCompletionAndThrowsWhatTheHostSaid) {
  FakeActivator fake;
  auto activation = SystemExtensionActivation::make([&](auto r) { fake.submit(std::move(r)); });
  int approvals = 0;
  auto done = spawn(activation->activate(kID, [&] { ++approvals; }));
  // The loop has to run until the request is out; before that there is nothing for the fake to
  // answer.
  ASSERT_TRUE(runUntil([&] { return fake.last() != nullptr; }));
  fake.needsApproval(fake.last());
  ASSERT_TRUE(runUntil([&] { return approvals == 1; }));
  fake.finish(fake.last(), ActivationResult::completed);
  EXPECT_NO_THROW(finish(done));

  auto denied = spawn(activation->activate(kID, {}));
  // Waiting for a count of two proves that a new request was submitted, which a non-null last()
  // could not tell from the first one.
  ASSERT_TRUE(runUntil([&] { return fake.submitted().size() == 2; }));
  fake.fail(fake.last(), {activationDomain, 10});
  try {
    finish(denied);
    FAIL() << "a refusal returned";
  } catch (const ActivationIssue& i) {
    EXPECT_EQ(i.kind(), ActivationIssue::Case::denied);
  }
}

// Follows one request through three callers: the first is cancelled, the second is turned away as
// busy, and the third receives the completion.
TEST(ActivationTask, CancellingTheTaskEndsOnlyItsWait) {
  FakeActivator fake;
  auto activation = SystemExtensionActivation::make([&](auto r) { fake.submit(std::move(r)); });
  auto first = spawn(activation->activate(kID, {}));
  ASSERT_TRUE(runUntil([&] { return fake.last() != nullptr; }));
  // A second caller meanwhile is busy at once.
  auto second = spawn(activation->activate(kID, {}));
  try {
    finish(second);
    FAIL() << "a second caller waited";
  } catch (const ProfileIssue& p) {
    EXPECT_EQ(p.kind(), ProfileIssue::Case::busy);
  }
  first.cancel();
  EXPECT_THROW(finish(first), Cancelled);
  // Cancelling removed the waiter but left the request with the activator.
  EXPECT_TRUE(activation->hasRequest());

  // The next caller joins the request that is still out, and its completion.
  auto again = spawn(activation->activate(kID, {}));
  // Joining submits nothing, so the test watches for the registered waiter; the submission count
  // below must still be one.
  ASSERT_TRUE(runUntil([&] { return activation->waiting(); }));
  EXPECT_EQ(fake.submitted().size(), 1u);
  fake.finish(fake.last(), ActivationResult::completed);
  EXPECT_NO_THROW(finish(again));
}
