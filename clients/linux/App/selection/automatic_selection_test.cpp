// The race rules on a scripted probe, a scripted path observer and a manual clock; the
// candidate object; the default probe over a scripted engine.
#include "clients/linux/App/selection/automatic_selection.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/Shared/profiles/profile_issue.hpp"

namespace nv::app {
namespace {
using namespace std::chrono_literals;
using tasks::Async;
using tasks::ManualClock;
using tasks::Task;
using tasks::testing::runUntil;
using Receive = AutomaticSelection::Receive;
using Instant = AutomaticSelection::Instant;
using A = path::PhysicalPathAction;

UUID uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5d1c7a2e-8b4f-4c3d-9e6a-%012d", n);
  return *UUID::parse(buf);
}

std::string launchText(int n) {
  return R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.test","transport":"h2",)"
         R"("token":"secret-token-)" +
         std::to_string(n) + R"(","addresses":["10.8.0.2"],"dial_address":"203.0.113.)" + std::to_string(n) +
         R"(:443"},"trust_pem":"PEM","dial_address":"203.0.113.)" + std::to_string(n) + R"(:443","dns":["1.1.1.1"]})";
}

AutomaticCandidate candidate(int n) {
  std::string text = launchText(n);
  PaidServer node{uuid(n), "Server " + std::to_string(n), kNeravelConnect, std::nullopt, std::nullopt};
  return AutomaticCandidate(node, SavedProfile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

std::vector<AutomaticCandidate> candidates(int from, int count) {
  std::vector<AutomaticCandidate> out;
  for (int i = from; i < from + count; ++i) out.push_back(candidate(i));
  return out;
}

class FakeObserver : public path::PathObserver {
 public:
  void start(Change c) override { change_ = std::move(c); }
  void cancel() override {
    cancelled = true;
    change_ = nullptr;
  }
  void report(uint32_t index, A action = A::switchPath) {
    if (auto c = change_) c(index, index ? std::optional<std::string>("ethernet") : std::nullopt, action);
  }
  bool cancelled = false;

 private:
  Change change_;
};

// A probe whose races do what the test says, one step after another, inside the batch task.
class ScriptedProbe {
 public:
  using Step = std::function<void(Receive&)>;
  struct Batch {
    std::vector<UUID> ids;
    uint32_t path = 0;
    Instant end;
    std::deque<std::optional<Step>> steps;  // none ends the race
    tasks::EventStream wake;
    bool over = false;
  };

  AutomaticSelection::Probe probe() {
    return [this](std::vector<AutomaticCandidate> cs, uint32_t path, Instant end, Receive receive) {
      auto b = std::make_shared<Batch>();
      for (const auto& c : cs) b->ids.push_back(c.node.id);
      b->path = path;
      b->end = end;
      batches.push_back(b);
      return run(b, std::move(receive));
    };
  }
  void then(size_t i, Step s) {
    batches.at(i)->steps.push_back(std::move(s));
    batches.at(i)->wake.yield();
  }
  void pass(size_t i, int n) {
    then(i, [id = uuid(n)](Receive& r) { r(id); });
  }
  void end(size_t i) {
    batches.at(i)->steps.push_back(std::nullopt);
    batches.at(i)->wake.yield();
  }
  std::vector<size_t> sizes() const {
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b->ids.size());
    return out;
  }
  std::vector<std::shared_ptr<Batch>> batches;

 private:
  static Async<void> run(std::shared_ptr<Batch> b, Receive receive) {
    for (;;) {
      while (!b->steps.empty()) {
        auto s = std::move(b->steps.front());
        b->steps.pop_front();
        if (!s) {
          b->over = true;
          co_return;
        }
        (*s)(receive);
      }
      if (!(co_await b->wake.next())) break;  // the batch task was cancelled
    }
    b->over = true;
  }
};

class Race : public ::testing::Test {
 public:
  // With a scripted observer (reported: nothing yet) or a given path.
  void make(std::optional<uint32_t> path = std::nullopt) {
    AutomaticSelection::Options o;
    o.path = path;
    o.probe = probe_.probe();
    o.clock = clock_;
    o.observer = [this] {
      auto f = std::make_unique<FakeObserver>();
      observer_ = f.get();
      return f;
    };
    s_ = AutomaticSelection::make(std::move(o));
  }
  Task<AutomaticCandidate> winner(std::vector<AutomaticCandidate> list, std::function<bool()> more = nullptr) {
    return tasks::spawn(s_->winner(std::move(list), std::move(more)));
  }
  // The winner's outcome: its server number, or the user message of its error.
  std::string outcome(const Task<AutomaticCandidate>& t) {
    if (!runUntil([&] { return t.done(); }, 5s)) return "still waiting";
    try {
      auto c = tasks::testing::finish(t);
      for (int n = 0; n < 100; ++n)
        if (c.node.id == uuid(n)) return "server " + std::to_string(n);
      return "unknown server";
    } catch (const AccountIssue& e) {
      return e.what();
    } catch (const Cancelled&) {
      return "cancelled";
    }
  }
  void settle() { tasks::testing::runFor(20ms); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ScriptedProbe probe_;
  FakeObserver* observer_ = nullptr;
  std::shared_ptr<AutomaticSelection> s_;
};

const std::string kNoInternet = "Нет подключения к интернету.";
const std::string kLost = "Соединение с сервисом прервалось при передаче данных.";
const std::string kNoServer = "Нет доступных серверов для автовыбора";

TEST_F(Race, FirstPassWinsThenReserves) {
  make(7);
  const Instant t0 = clock_->now();
  auto w = winner(candidates(1, 3));
  settle();
  ASSERT_EQ(probe_.sizes(), std::vector<size_t>{3});  // one batch
  EXPECT_EQ(probe_.batches[0]->path, 7u);
  EXPECT_EQ(probe_.batches[0]->end, t0 + 1s);
  EXPECT_EQ(s_->deadline(), t0 + 1s);
  probe_.pass(0, 2);
  probe_.pass(0, 1);
  EXPECT_EQ(outcome(w), "server 2");
  settle();
  EXPECT_TRUE(s_->collecting());
  auto reserve = s_->nextReserve();
  ASSERT_TRUE(reserve);
  EXPECT_EQ(reserve->node.id, uuid(1));
  EXPECT_FALSE(s_->nextReserve());
  EXPECT_EQ(s_->checkPath(), 7u);

  // A pass after the window is dropped, and the window's end stops collecting.
  clock_->advance(1s);
  probe_.pass(0, 3);
  settle();
  EXPECT_TRUE(s_->ready().empty());
  EXPECT_FALSE(s_->collecting());
  probe_.end(0);
  ASSERT_TRUE(runUntil([&] { return s_->active() == 0; }));
}

TEST_F(Race, BatchSizes) {
  struct Case {
    const char* name;
    int first;                    // candidates given to winner
    int added;                    // then handed to add()
    std::vector<size_t> batches;  // launched so far
    size_t active, pending;
    size_t pendingAfter;  // once the first batch has ended
  };
  const Case cases[] = {
      {"nothing active, ten pending: one batch of ten", 10, 0, {10}, 10, 0, 0},
      {"five active, ten pending: a batch of three", 5, 10, {5, 3}, 8, 7, 2},
      {"eight active: none", 8, 2, {8}, 8, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_.batches.clear();
    make(3);
    auto w = winner(candidates(1, c.first), [] { return true; });
    settle();
    s_->add(candidates(50, c.added));
    settle();
    EXPECT_EQ(probe_.sizes(), c.batches);
    EXPECT_EQ(s_->pending(), c.pending);
    EXPECT_EQ(s_->active(), c.active);
    // A finished batch makes room for what is pending.
    probe_.end(0);
    settle();
    EXPECT_EQ(s_->pending(), c.pendingAfter);
    s_->cancel();
    EXPECT_EQ(outcome(w), kLost);
  }
}

TEST_F(Race, AServerIsRacedOnce) {
  make(3);
  auto w = winner(candidates(1, 2), [] { return true; });
  settle();
  probe_.end(0);  // neither passed
  ASSERT_TRUE(runUntil([&] { return s_->active() == 0; }));
  auto again = candidates(1, 1);
  auto dup = candidates(3, 1);
  again.push_back(dup[0]);
  again.push_back(dup[0]);
  s_->add(again);  // 1 again (its batch failed) and 3 twice
  settle();
  ASSERT_EQ(probe_.sizes(), (std::vector<size_t>{2, 1}));
  EXPECT_EQ(probe_.batches[1]->ids, std::vector<UUID>{uuid(3)});
  EXPECT_EQ(s_->attempted().size(), 3u);
  probe_.pass(1, 3);
  EXPECT_EQ(outcome(w), "server 3");
  probe_.end(1);
  settle();
}

TEST_F(Race, PathErrors) {
  struct Case {
    const char* name;
    std::function<void(Race&)> during;  // while winner waits
    std::string expected;
    std::string checkPath;  // what checkPath() says afterwards
  };
  const Case cases[] = {
      {"index 0 first", [](Race& r) { r.observer_->report(0); }, kNoInternet, kNoInternet},
      {"no report within the window", [](Race& r) { r.clock_->advance(1s); }, kNoInternet, kNoInternet},
      {"a second switch", [](Race& r) {
         r.observer_->report(4);
         r.settle();
         r.observer_->report(5);
       }, kLost, kLost},
      {"a second switch to no interface", [](Race& r) {
         r.observer_->report(4);
         r.settle();
         r.observer_->report(0);
       }, kNoInternet, kNoInternet},
      {"a check changes nothing", [](Race& r) {
         r.observer_->report(4);
         r.settle();
         r.observer_->report(4, A::check);
         r.settle();
         r.probe_.pass(0, 1);
       }, "server 1", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_.batches.clear();
    make();
    auto w = winner(candidates(1, 2));
    settle();
    c.during(*this);
    EXPECT_EQ(outcome(w), c.expected);
    try {
      EXPECT_EQ(std::to_string(s_->checkPath()), c.checkPath);
    } catch (const AccountIssue& e) {
      EXPECT_EQ(e.what(), c.checkPath);
    }
    s_->cancel();
    settle();
    EXPECT_TRUE(observer_->cancelled);
    EXPECT_EQ(s_->active(), 0u);
  }
}

TEST_F(Race, MoreProfilesKeepsWaiting) {
  make(3);
  bool more = true;
  int asked = 0;
  auto w = winner(candidates(1, 1), [&] {
    ++asked;
    return more;
  });
  settle();
  probe_.end(0);
  settle();
  EXPECT_FALSE(w.done());  // nothing active, but more may come
  EXPECT_GT(asked, 0);
  s_->add(candidates(2, 1));
  s_->wake();
  settle();
  probe_.pass(1, 2);
  EXPECT_EQ(outcome(w), "server 2");
  probe_.end(1);
  settle();

  // The window ends without a pass.
  auto late = winner({}, [&] { return more; });
  settle();
  clock_->advance(1s);
  EXPECT_EQ(outcome(late), kNoServer);
  // Nothing active and nothing more: the verdict at once.
  more = false;
  auto none = winner({}, [&] { return more; });
  EXPECT_EQ(outcome(none), kNoServer);
  EXPECT_FALSE(s_->collecting());
}

TEST_F(Race, AReadyServerLookedAtAfterTheDeadlineDoesNotWin) {
  make(3);
  auto w = winner(candidates(1, 1));
  settle();
  // It passes just in time; the clock moves on before the winner looks.
  probe_.pass(0, 1);
  probe_.then(0, [this](Receive&) { clock_->advance(1s); });
  EXPECT_EQ(outcome(w), kNoServer);
  EXPECT_EQ(s_->ready().size(), 1u);
  probe_.end(0);
  settle();
}

TEST_F(Race, CancellingTheAwaitingTask) {
  make(3);
  Task<AutomaticCandidate> w = winner(candidates(1, 1));
  settle();
  // A server becomes ready and the awaiting task is cancelled in the same step.
  probe_.pass(0, 1);
  probe_.then(0, [&](Receive&) { w.cancel(); });
  EXPECT_EQ(outcome(w), "cancelled");
  EXPECT_EQ(s_->ready().size(), 1u);
  EXPECT_TRUE(s_->collecting());

  // collecting after cancel(); batches end through their cancellation.
  s_->cancel();
  EXPECT_FALSE(s_->collecting());
  EXPECT_TRUE(s_->ready().empty());
  EXPECT_FALSE(s_->nextReserve());
  ASSERT_TRUE(runUntil([&] { return probe_.batches[0]->over && s_->active() == 0; }));
  EXPECT_EQ(outcome(winner(candidates(2, 1))), kLost);  // final
}

TEST(Candidate, ProbeObjectDropsOnlyTheToken) {
  auto c = candidate(4);
  Json object = c.probeObject();
  Json launch = Json::parse(launchText(4));
  launch["profile"].erase("token");
  EXPECT_EQ(object["id"], "5d1c7a2e-8b4f-4c3d-9e6a-000000000004");
  EXPECT_EQ(object["name"], "Server 4");
  EXPECT_EQ(object["launch"], launch);
  EXPECT_EQ(object.size(), 3u);

  auto of = [&](const std::string& text) {
    return AutomaticCandidate::probeObject(c.node, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  for (const char* bad : {"[1,2]", "{}", R"({"profile":[]})", R"({"dns":[]})", "7"}) {
    SCOPED_TRACE(bad);
    try {
      of(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ProfileIssue& e) {
      EXPECT_EQ(e.kind(), ProfileIssue::Case::invalid);
    }
  }
  EXPECT_THROW(of("{not json"), DecodeError);
}

// An engine whose races hand out what the test queues; next() blocks like the real one.
class ScriptedEngine {
 public:
  SelectionEngine engine() {
    SelectionEngine e;
    e.begin = [this](uint32_t index, int32_t ms, const char* text) -> uint64_t {
      std::lock_guard lk(mu_);
      texts.push_back(text);
      limits.push_back(ms);
      indexes.push_back(index);
      if (refuse) return 0;
      races_[++last_];
      return last_;
    };
    e.next = [this](uint64_t h) -> char* {
      std::unique_lock lk(mu_);
      ++blocked;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !races_.count(h) || !races_[h].empty(); });
      --blocked;
      if (!races_.count(h)) return nullptr;
      std::string id = races_[h].front();
      races_[h].pop_front();
      char* out = static_cast<char*>(std::malloc(id.size() + 1));
      std::memcpy(out, id.c_str(), id.size() + 1);
      return out;
    };
    e.end = [this](uint64_t h) {
      std::lock_guard lk(mu_);
      ends.push_back(h);
      races_.erase(h);
      cv_.notify_all();
    };
    e.free = [](void* p) { std::free(p); };
    return e;
  }
  void deliver(uint64_t h, std::string id) {
    std::lock_guard lk(mu_);
    races_[h].push_back(std::move(id));
    cv_.notify_all();
  }
  // Runs the loop until n calls are blocked in next().
  bool waitBlocked(int n) {
    return runUntil([&] {
      std::lock_guard lk(mu_);
      return blocked >= n;
    });
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(mu_);
    return f();
  }

  bool refuse = false;
  std::vector<std::string> texts;
  std::vector<int32_t> limits;
  std::vector<uint32_t> indexes;
  std::vector<uint64_t> ends;
  int blocked = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::deque<std::string>> races_;
  uint64_t last_ = 0;
};

class DefaultProbe : public ::testing::Test {
 protected:
  void make(std::function<Json(const AutomaticCandidate&)> object = nullptr) {
    AutomaticSelection::Network n;
    n.engine = engine_.engine();
    n.clock = clock_;
    n.object = std::move(object);
    AutomaticSelection::Options o;
    o.path = 9;
    o.clock = clock_;
    o.probe = AutomaticSelection::probeNetwork(std::move(n));
    s_ = AutomaticSelection::make(std::move(o));
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ScriptedEngine engine_;
  std::shared_ptr<AutomaticSelection> s_;
};

TEST_F(DefaultProbe, RacesThroughTheEngineWithoutTokens) {
  make();
  auto w = tasks::spawn(s_->winner(candidates(1, 3), nullptr));
  ASSERT_TRUE(engine_.waitBlocked(1));
  auto [text, limit, index] = engine_.locked([&] { return std::tuple(engine_.texts.at(0), engine_.limits.at(0), engine_.indexes.at(0)); });
  EXPECT_EQ(index, 9u);
  EXPECT_EQ(limit, 1000);
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
  Json list = Json::parse(text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], candidate(2).probeObject());
  engine_.deliver(1, uuid(2).lower());
  auto won = tasks::testing::finish(w);
  EXPECT_EQ(won.node.id, uuid(2));
  // Something that is no identifier ends the race; it is ended once more after the loop.
  engine_.deliver(1, "not an id");
  ASSERT_TRUE(runUntil([&] { return s_->active() == 0; }));
  EXPECT_EQ(engine_.locked([&] { return engine_.ends; }), std::vector<uint64_t>{1});
}

TEST_F(DefaultProbe, CancellationEndsABlockedRace) {
  make();
  auto w = tasks::spawn(s_->winner(candidates(1, 1), nullptr));
  ASSERT_TRUE(engine_.waitBlocked(1));
  s_->cancel();  // the handler ends the race, which unblocks next()
  ASSERT_TRUE(runUntil([&] { return s_->active() == 0; }));
  EXPECT_EQ(engine_.locked([&] { return engine_.ends; }), (std::vector<uint64_t>{1, 1}));
  tasks::testing::runUntil([&] { return w.done(); });
  EXPECT_THROW(tasks::testing::finish(w), AccountIssue);
}

TEST_F(DefaultProbe, LateIdentifiersAreDropped) {
  make();
  auto w = tasks::spawn(s_->winner(candidates(1, 1), [] { return true; }));
  ASSERT_TRUE(engine_.waitBlocked(1));
  clock_->advance(1s);
  engine_.deliver(1, uuid(1).lower());
  EXPECT_THROW(tasks::testing::finish(w), AccountIssue);
  ASSERT_TRUE(runUntil([&] { return s_->active() == 0; }));
  EXPECT_TRUE(s_->ready().empty());
}

TEST_F(DefaultProbe, ABadCandidateDropsItsBatchOnly) {
  make([](const AutomaticCandidate& c) {
    if (c.node.id == uuid(2)) throw ProfileIssue(ProfileIssue::Case::invalid);
    return c.probeObject();
  });
  auto w = tasks::spawn(s_->winner(candidates(1, 2), [] { return true; }));  // 1 and 2: dropped
  ASSERT_TRUE(runUntil([&] { return s_->workers() == 1 && s_->active() == 0; }));
  EXPECT_TRUE(engine_.locked([&] { return engine_.texts.empty(); }));
  s_->add(candidates(3, 1));
  ASSERT_TRUE(engine_.waitBlocked(1));
  engine_.deliver(1, uuid(3).lower());
  EXPECT_EQ(tasks::testing::finish(w).node.id, uuid(3));
  EXPECT_EQ(s_->attempted().size(), 3u);  // the dropped ones stay attempted
  engine_.deliver(1, "end");
  ASSERT_TRUE(runUntil([&] { return s_->active() == 0; }));

  // An engine refusal and a window too short to call it end a batch the same way.
  engine_.locked([&] { return engine_.refuse = true; });
  auto w2 = tasks::spawn(s_->winner({}, [] { return true; }));
  tasks::testing::runFor(10ms);
  s_->add(candidates(4, 1));
  ASSERT_TRUE(runUntil([&] { return s_->active() == 0; }));
  clock_->advance(999ms + 500us);
  s_->add(candidates(5, 1));  // less than a millisecond left
  ASSERT_TRUE(runUntil([&] { return s_->active() == 0; }));
  EXPECT_EQ(engine_.locked([&] { return engine_.texts.size(); }), 2u);
  clock_->advance(1ms);
  EXPECT_THROW(tasks::testing::finish(w2), AccountIssue);
}

}  // namespace
}  // namespace nv::app
