// The shared guards, the selection error reset, the automatic reset and the account stop.
#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"

namespace nv::app {
namespace {
using namespace testing;
using platform::VPNStatus;
using tasks::testing::finish;
using tasks::testing::runUntil;

// Runs f and returns the kind of the ProfileIssue it threw, or none if it returned normally. Other
// exceptions are not swallowed: they leave the helper and fail the test.
template <class F>
std::optional<ProfileIssue::Case> profileIssue(F f) {
  try {
    f();
  } catch (const ProfileIssue& e) {
    return e.kind();
  }
  return std::nullopt;
}

// The account counterpart. Only the kind is compared, so a row can tell the sign-in, balance and
// subscription refusals apart without depending on their texts.
template <class F>
std::optional<AccountIssue::Case> accountIssue(F f) {
  try {
    f();
  } catch (const AccountIssue& e) {
    return e.kind();
  }
  return std::nullopt;
}

// h must stay declared before c: members are initialized in declaration order, and c's initializer
// calls h.make(). Tests whose rows must not share state make their own controller from h instead
// of using c.
class Guards : public ::testing::Test {
 protected:
  Harness h;
  std::shared_ptr<VPNController> c = h.make();
};

// Three sources can refuse an edit: the phase, the busy flag and the system's tunnel status. Each
// refused row sets just one of them, so dropping any one of the three checks makes a row fail.
TEST_F(Guards, RequireEditable) {
  struct Row {
    const char* name;
    VPNPhase phase;
    bool busy;
    std::optional<VPNStatus> system;  // none: no configuration held
    bool refused;
  } rows[] = {
      {"idle", VPNPhase::disconnected, false, std::nullopt, false},
      {"failed", VPNPhase::failed, false, VPNStatus::disconnected, false},
      {"blocked counts as active", VPNPhase::blocked, false, std::nullopt, true},
      {"connecting", VPNPhase::connecting, false, std::nullopt, true},
      {"busy", VPNPhase::disconnected, true, std::nullopt, true},
      {"system status invalid", VPNPhase::disconnected, false, VPNStatus::invalid, false},
      {"system status connecting", VPNPhase::disconnected, false, VPNStatus::connecting, true},
      {"system status reasserting", VPNPhase::disconnected, false, VPNStatus::reasserting, true},
      {"system status disconnecting", VPNPhase::disconnected, false, VPNStatus::disconnecting, true},
  };
  for (const auto& r : rows) {
    // A new controller per row, so that a held configuration or busy flag from an earlier row
    // cannot cause the refusal.
    auto ctl = h.make();
    ctl->phase = r.phase;
    ctl->busy = r.busy;
    if (r.system) h.hold(*ctl, *r.system);
    auto issue = profileIssue([&] { ctl->requireEditable(); });
    EXPECT_EQ(issue, r.refused ? std::optional(ProfileIssue::Case::busy) : std::nullopt) << r.name;
  }
  // One kind, and so one text, serves all three reasons to refuse. That is why the wording speaks
  // of both the VPN and a running operation.
  EXPECT_STREQ(ProfileIssue(ProfileIssue::Case::busy).what(), "Сначала отключите VPN и дождитесь завершения операции.");
}

// The guard throws the first reason that applies, in the order session, balance, denial. The row
// with balance -3 and a denied subscription pins that order: it must report balance. An account
// that is not loaded yet refuses nothing.
TEST_F(Guards, EnsureLocalAccess) {
  auto denied = signedIn();
  denied.subscriptionDenied = true;
  // The flag is optional and the guard reads unset as not denied; this session covers an explicit
  // false.
  auto allowed = signedIn();
  allowed.subscriptionDenied = false;
  struct Row {
    const char* name;
    std::optional<AccountSession> session;
    std::optional<int64_t> balance;
    std::optional<AccountIssue::Case> expected;
  } rows[] = {
      {"no session", std::nullopt, 5, AccountIssue::Case::signIn},
      {"no account loaded yet", signedIn(), std::nullopt, std::nullopt},
      {"positive balance", allowed, 1, std::nullopt},
      {"balance 0", signedIn(), 0, AccountIssue::Case::balance},
      {"negative balance before a denial", denied, -3, AccountIssue::Case::balance},
      {"denied subscription", denied, 10, AccountIssue::Case::subscriptionUnavailable},
  };
  for (const auto& r : rows) {
    // Both fields are assigned for each row, which is what lets the rows share c. A row without a
    // balance gets no account at all, which passes, unlike an account with balance 0.
    c->session = r.session;
    c->account = r.balance ? std::optional(SiteAccount{42, std::nullopt, *r.balance}) : std::nullopt;
    EXPECT_EQ(accountIssue([&] { c->ensureLocalAccess(); }), r.expected) << r.name;
  }
}

// The messages are cleared from either phase, but the phase moves only out of failed. Resetting
// connecting as well would show a live attempt as disconnected.
TEST_F(Guards, ClearSelectionErrorEndsOnlyAFailedPhase) {
  for (auto [before, after] : {std::pair{VPNPhase::failed, VPNPhase::disconnected},
                               std::pair{VPNPhase::connecting, VPNPhase::connecting}}) {
    c->phase = before;
    c->failure = std::string("broken");
    c->accountMessage = std::string("message");
    c->automaticFailure = true;
    c->clearSelectionError();
    EXPECT_EQ(c->phase(), after);
    EXPECT_EQ(c->failure(), std::nullopt);
    EXPECT_EQ(c->accountMessage(), std::nullopt);
    EXPECT_FALSE(c->automaticFailure());
  }
}

TEST_F(Guards, ResetAutomaticDropsTheAutomaticChoiceOnly) {
  // Fixed mode: nothing was resolved, the loaded profile and its scope stay.
  auto s = signedIn();
  s.subscriptionID = uuid(100);
  s.serverID = uuid(1);
  c->session = s;
  c->profile = profileNumbered(1);
  c->selectedScope = s.scope(uuid(1), uuid(100));
  c->selectionProgress = std::string("Выбираем сервер…");
  // These two identifiers are cleared whether or not a server was resolved, so they are checked in
  // the pass that keeps the profile.
  c->retryRequestID = uuid(9);
  c->resolvingID = uuid(8);
  c->resetAutomatic();
  EXPECT_TRUE(c->profile());
  EXPECT_EQ(c->selectedScope, s.scope(uuid(1), uuid(100)));
  EXPECT_EQ(c->selectionProgress(), std::nullopt);
  EXPECT_EQ(c->retryRequestID, std::nullopt);
  EXPECT_EQ(c->resolvingID, std::nullopt);

  // Automatic mode with a resolved server: its profile goes, the race is cancelled.
  s.serverID.reset();
  c->session = s;
  // This field decides whether the profile and its scope are dropped. The profile from the first
  // pass is still loaded here, so its absence below is the work of the second reset.
  c->resolvedServerID = uuid(2);
  c->selectedScope = s.scope(uuid(2), uuid(100));
  // The local pointer keeps the race alive after the reset cancels it and clears the controller's
  // own pointer, so its invalidated state can still be read.
  auto race = AutomaticSelection::make(7, nullptr);
  c->selection = race;
  c->resetAutomatic();
  EXPECT_EQ(c->profile(), std::nullopt);
  EXPECT_EQ(c->selectedScope, std::nullopt);
  EXPECT_EQ(c->resolvedServerID(), std::nullopt);
  EXPECT_EQ(c->selection, nullptr);
  EXPECT_TRUE(race->invalidated());
}

TEST_F(Guards, ResetAutomaticEndsAWaitingStreamAndTheWarmup) {
  // Like a waiting preparation: wakes on every event and looks again until the stream ends.
  auto waiter = [](tasks::EventStream s) -> tasks::Async<int> {
    int events = 0;
    while (co_await s.next()) ++events;
    co_return events;
  };
  // The controller and the waiter get copies of this stream, and the test relies on those copies
  // sharing one state: finishing the controller's copy must end the waiter's loop.
  tasks::EventStream stream;
  c->preparationUpdates = stream;
  auto waiting = tasks::spawn(waiter(stream));
  auto asleep = [](std::shared_ptr<tasks::ManualClock> clock) -> tasks::Async<void> {
    co_await tasks::sleepFor(clock, std::chrono::hours(1));
  };
  // It sleeps an hour on the manual clock while the test runs for milliseconds, so cancellation is
  // what ends it.
  auto warmup = tasks::spawn(asleep(h.clock));
  c->automaticWarmup = warmup;
  // Lets the waiter start and take in the event from the assignment above. The reset sends the
  // second event when it puts an empty task in the field, and only then finishes the stream, which
  // gives the count of 2.
  tasks::testing::runFor(5ms);
  c->resetAutomatic();
  EXPECT_EQ(c->preparationUpdates, std::nullopt);
  EXPECT_FALSE(c->automaticWarmup());
  // Both warm-up assignments woke it; then the finished stream ended the wait.
  EXPECT_EQ(finish(waiting), 2);
  EXPECT_TRUE(stream.finished());
  // The reset cancels the task before replacing the field. In the opposite order this task would
  // lose its cancellation and sleep on.
  EXPECT_THROW(finish(warmup), Cancelled);
}

// Cancelling the attempt and resetting the automatic choice happen in every row; only the tunnel
// stop depends on the system status, from connecting upwards.
TEST_F(Guards, StopForAccount) {
  struct Row {
    VPNStatus system;
    bool stops;
  } rows[] = {{VPNStatus::invalid, false}, {VPNStatus::disconnected, false}, {VPNStatus::connecting, true},
              {VPNStatus::connected, true},  {VPNStatus::reasserting, true},  {VPNStatus::disconnecting, true}};
  for (const auto& r : rows) {
    auto ctl = h.make();
    auto& fake = h.hold(*ctl, r.system);
    fake.afterStop = std::nullopt;
    auto attempt = [](std::shared_ptr<tasks::ManualClock> clock) -> tasks::Async<void> {
      co_await tasks::sleepFor(clock, std::chrono::hours(1));
    };
    ctl->connectionTask = tasks::spawn(attempt(h.clock));
    ctl->automaticFailure = true;
    ctl->resolvedServerID = uuid(1);
    ctl->stopForAccount();
    EXPECT_TRUE(ctl->connectionTask.isCancelled());
    EXPECT_TRUE(ctl->connectionTask) << "the field itself stays";
    EXPECT_FALSE(ctl->automaticFailure());
    EXPECT_EQ(ctl->resolvedServerID(), std::nullopt);
    EXPECT_EQ(ctl->requestedStop, r.stops) << int(r.system);
    // The stop is carried out asynchronously, so it is waited for. Where none may come there is no
    // event to wait for, and a 10 ms window gives a stray stop the chance to show up.
    if (r.stops) {
      EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; }));
    } else {
      tasks::testing::runFor(10ms);
    }
    EXPECT_EQ(fake.stops(), r.stops ? 1 : 0) << int(r.system);
    // Shows that the cancellation reached the sleeping attempt, and lets it finish before the next
    // row starts.
    EXPECT_THROW(finish(ctl->connectionTask), Cancelled);
  }
}

}  // namespace
}  // namespace nv::app
