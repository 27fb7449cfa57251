// What automatic preparation hands to its steps: the catalogue grouping, the warm-up's
// needs-profile test over the real file store, and the callback of a waiting race.
#include <gtest/gtest.h>

#include "clients/linux/App/controller/automatic_testing.hpp"

namespace nv::app {
namespace {
using namespace testing;
using tasks::testing::runFor;
using tasks::testing::runUntil;

// The device vault, failing reads of some scopes.
class FailingVault final : public AccountVault {
 public:
  // The failing set holds complete scope strings, as the vault receives them, not server numbers.
  FailingVault(std::shared_ptr<AccountVault> inner, std::set<std::string> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  std::optional<AccountSession> readSession() override { return inner_->readSession(); }
  void store(const AccountSession& s) override { inner_->store(s); }
  void clearAccount() override { inner_->clearAccount(); }
  void clearPaid() override { inner_->clearPaid(); }
  std::optional<SavedProfile> manual() override { return inner_->manual(); }
  std::optional<SavedProfile> paid(const std::string& scope) override {
    // Throws instead of returning nothing, so the predicate's catch branch is exercised and not
    // just its empty result.
    if (failing_.count(scope)) throw ProfileIssue(ProfileIssue::Case::storage);
    return inner_->paid(scope);
  }
  void savePaid(const SavedProfile& p, const std::string& scope) override { inner_->savePaid(p, scope); }
  void discardPaid(const std::string& scope) override { inner_->discardPaid(scope); }

 private:
  std::shared_ptr<AccountVault> inner_;
  std::set<std::string> failing_;
};

// Keeps order and duplicates, so comparing the result also checks the order of the list.
std::vector<UUID> ids(const std::vector<PaidServer>& list) {
  std::vector<UUID> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

class PreparationCallbacks : public AutomaticFixture {};

// Of five entries, servers 2 and 3 remain, in catalogue order. Both entries of server 1 go because
// their group has size 2; server 4 is listed once, so it is its eligibility that drops it.
TEST_F(PreparationCallbacks, AnIdentifierListedTwiceNeverRaces) {
  std::vector<PaidServer> catalogue{server(1), server(2), server(1, "Server 1, again"), server(4, "Франция 1"), server(3)};
  auto groups = VPNController::groupByID(catalogue);
  // An assertion that stops the test, because the next line indexes the second entry.
  ASSERT_EQ(groups[uuid(1)].size(), 2u);
  EXPECT_EQ(groups[uuid(1)][1].name, "Server 1, again") << "catalogue order within a group";
  EXPECT_EQ(groups[uuid(2)].size(), 1u);
  EXPECT_EQ(ids(VPNController::raceable(catalogue)), (std::vector<UUID>{uuid(2), uuid(3)}));
}

// The refused key is looked up before the vault is read, so servers 3 and 4 get the same answer
// although only 3 has a stored profile.
TEST_F(PreparationCallbacks, NeedsProfile) {
  automaticSession({1, 2, 3, 4, 5}, std::vector<int>{1, 3});
  // A copy: the refused keys reach the predicate through its argument, and the controller's
  // session stays as it was.
  auto s = *c->session();
  s.rejectedKeys = std::map<UUID, Bytes>{{uuid(3), Bytes(32, 1)}, {uuid(4), Bytes(32, 2)}};
  // The vault must be replaced before needsProfile is called, since the predicate captures the
  // pointer at that moment.
  c->vault = std::make_shared<FailingVault>(h->vault, std::set<std::string>{scope(5)});
  auto needs = c->needsProfile(s, kSubscription);
  struct Row {
    int server;
    bool needs;
    const char* why;
  } rows[] = {
      {1, false, "stored"},
      {2, true, "nothing stored"},
      {3, false, "a rejected key, another profile stored"},
      {4, false, "a rejected key and nothing stored: no download"},
      {5, true, "a vault error counts as nothing stored"},
  };
  for (const auto& r : rows) EXPECT_EQ(needs(server(r.server)), r.needs) << r.why;
}

// The race starts with server 1 alone, gains server 2 while waiting and is won by it. Server 3
// never gets a profile, so it appears in no batch.
TEST_F(PreparationCallbacks, TheWaitingRaceTakesInProfilesStoredMeanwhile) {
  automaticSession({1, 2, 3}, std::vector<int>{1});
  script = std::make_shared<RaceScript>();
  auto r = scriptedRace(script);
  c->selection = r;
  auto warmup = [](std::shared_ptr<tasks::ManualClock> clock) -> tasks::Async<void> {
    co_await tasks::sleepFor(clock, std::chrono::hours(1));
  };
  // This pending task is what makes more() return true: the result says whether a warm-up is held,
  // not whether candidates were added.
  c->automaticWarmup = tasks::spawn(warmup(h->clock));
  // Shared with the callback, which moves it on at each revision change. Starting from the current
  // revision keeps server 1's stored profile from counting as new.
  auto lastSeen = std::make_shared<int64_t>(c->profileRevision);
  auto eligible = VPNController::raceable(c->servers());
  auto more = c->moreProfiles(lastSeen, eligible, *c->session(), kSubscription, r);
  auto won = tasks::spawn(r->winner(c->candidates(eligible, *c->session(), kSubscription), more));
  ASSERT_TRUE(runUntil([&] { return script->batches.size() == 1; }));
  EXPECT_EQ(script->batches[0], std::vector<UUID>{uuid(1)});

  // Asked again without a new profile: nothing added, and a warm-up still runs.
  EXPECT_TRUE(more());
  EXPECT_TRUE(more());
  runFor(10ms);
  EXPECT_EQ(script->batches.size(), 1u);
  EXPECT_EQ(r->attempted().size(), 1u);

  // The warm-up stores server 2's profile (and the download wakes the race).
  h->vault->savePaid(paidProfile(2), scope(2));
  // The profile went straight into the vault, so the test does by hand what a download does after
  // saving. The revision rises before the wake; otherwise the woken race could find it unchanged
  // and add nothing.
  ++c->profileRevision;
  r->wake();
  ASSERT_TRUE(runUntil([&] { return script->batches.size() == 2; }));
  EXPECT_EQ(script->batches[1], std::vector<UUID>{uuid(2)}) << "only what became available";
  EXPECT_EQ(*lastSeen, c->profileRevision);
  runFor(10ms);
  EXPECT_EQ(script->batches.size(), 2u);

  // Receiver 1 belongs to the second batch. Server 2 wins through it although server 1 from the
  // first batch never answered.
  script->receivers[1](uuid(2));
  EXPECT_EQ(tasks::testing::finish(won).node.id, uuid(2));

  // Nothing can store more once the warm-ups are gone.
  c->automaticWarmup().cancel();
  // Cancelling is not enough, because more() tests whether the field holds a task; the empty task
  // makes it false.
  c->automaticWarmup = tasks::Task<void>();
  EXPECT_FALSE(more());
}

}  // namespace
}  // namespace nv::app
