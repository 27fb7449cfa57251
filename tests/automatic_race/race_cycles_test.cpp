// Many cycles of race, wake and cancel, for ThreadSanitizer: the loop thread runs the
// selection, pool threads block in the engine's next call, another thread answers them and
// cancels awaiting tasks, and cancellation handlers end races from whichever thread cancels.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/selection/automatic_selection.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "core/cmd/neravel/neravel.h"
#include "tests/exitserver/exit_server.hpp"
#include "tests/selection/loopback.hpp"
#include "tests/support/netns.hpp"

extern "C" unsigned int if_nametoindex(const char*);

namespace nv::app {
namespace {
using namespace std::chrono_literals;
using tasks::testing::runUntil;

constexpr const char* kExit = "203.0.113.7";

UUID uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "7a3e1c55-2b8d-4f60-9a1e-%012d", n);
  return *UUID::parse(buf);
}

AutomaticCandidate candidate(int n, uint16_t port = 443, const std::string& trustPEM = "PEM") {
  std::string dial = std::string(kExit) + ":" + std::to_string(port);
  std::string text = R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.test","transport":"h2",)"
                     R"("token":"token-)" + std::to_string(n) + R"(","addresses":["10.8.0.2"],"dial_address":")" +
                     dial + R"("},"trust_pem":)" + Json(trustPEM).dump() + R"(,"dial_address":")" + dial +
                     R"(","dns":["1.1.1.1"]})";
  PaidServer node{uuid(n), "Server " + std::to_string(n), kNeravelConnect, std::nullopt, std::nullopt};
  return AutomaticCandidate(node, SavedProfile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

// Races that another thread answers: a passing identifier, junk or the end, after a moment.
class AnsweringEngine {
 public:
  AnsweringEngine() : answerer_([this] { answer(); }) {}
  ~AnsweringEngine() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    answerer_.join();
  }

  SelectionEngine engine() {
    SelectionEngine e;
    e.begin = [this](uint32_t, int32_t, const char* text) -> uint64_t {
      Json list = Json::parse(text);
      std::lock_guard lk(mu_);
      auto& r = races_[++last_];
      for (const auto& c : list) r.ids.push_back(c["id"].get<std::string>());
      cv_.notify_all();
      return last_;
    };
    e.next = [this](uint64_t h) -> char* {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !races_.count(h) || !races_[h].out.empty(); });
      if (!races_.count(h)) return nullptr;
      std::string id = races_[h].out.front();
      races_[h].out.pop_front();
      if (id.empty()) {
        races_.erase(h);  // the race is over
        return nullptr;
      }
      char* p = static_cast<char*>(std::malloc(id.size() + 1));
      std::memcpy(p, id.c_str(), id.size() + 1);
      return p;
    };
    e.end = [this](uint64_t h) {
      std::lock_guard lk(mu_);
      races_.erase(h);
      ++ends;
      cv_.notify_all();
    };
    e.free = [](void* p) { std::free(p); };
    return e;
  }
  int ends = 0;  // under mu_

 private:
  struct RaceState {
    std::vector<std::string> ids;
    std::deque<std::string> out;  // "" ends the race
    int answered = 0;
  };
  void answer() {
    std::mt19937 rng(7);
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, 1ms);
      for (auto& [h, r] : races_) {
        if (r.answered > int(r.ids.size()) || rng() % 3) continue;
        ++r.answered;
        int pick = int(rng() % 10);
        if (pick < 6 && !r.ids.empty()) r.out.push_back(r.ids[rng() % r.ids.size()]);
        else if (pick < 7) r.out.push_back("junk");
        else r.out.push_back("");
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, RaceState> races_;
  uint64_t last_ = 0;
  bool stop_ = false;
  std::thread answerer_;
};

TEST(RaceCycles, RaceWakeAndCancel) {
  AnsweringEngine engine;
  tasks::BlockingPool threads(16);  // not the engine pool, whose threads keep their namespace
  auto clock = std::make_shared<tasks::ManualClock>();
  std::mt19937 rng(11);
  std::vector<AutomaticCandidate> pool;
  for (int i = 1; i <= 24; ++i) pool.push_back(candidate(i));
  int won = 0, failed = 0, cancelled = 0;
  for (int cycle = 0; cycle < 150; ++cycle) {
    AutomaticSelection::Network n;
    n.engine = engine.engine();
    n.clock = clock;
    n.pool = &threads;
    AutomaticSelection::Options o;
    o.path = 3;
    o.clock = clock;
    o.probe = AutomaticSelection::probeNetwork(std::move(n));
    auto s = AutomaticSelection::make(std::move(o));
    size_t first = rng() % 12, count = 1 + rng() % 12;
    std::vector<AutomaticCandidate> list(pool.begin() + long(first), pool.begin() + long(first + count));
    int extra = 0;
    auto more = [&, sel = s.get()] {
      if (extra < 3 && rng() % 2) {
        sel->add({pool[rng() % pool.size()]});
        ++extra;
      }
      return extra < 3;
    };
    auto w = tasks::spawn(s->winner(list, more));
    std::thread other;
    switch (rng() % 4) {
      case 0:  // the awaiting task cancelled from another thread
        other = std::thread([w, d = rng() % 3] {
          std::this_thread::sleep_for(std::chrono::milliseconds(d));
          w.cancel();
        });
        break;
      case 1:  // the selection cancelled while batches block
        tasks::testing::runFor(std::chrono::milliseconds(rng() % 3));
        s->cancel();
        break;
      case 2:  // wake-ups while waiting, then the window's end
        for (int i = 0; i < 5; ++i) {
          s->wake();
          tasks::testing::runFor(1ms);
        }
        clock->advance(1s);
        break;
      default:
        break;
    }
    // Waiting for more that never comes ends with the window.
    if (!runUntil([&] { return w.done(); }, 100ms)) clock->advance(1s);
    ASSERT_TRUE(runUntil([&] { return w.done(); }, 10s)) << "cycle " << cycle;
    if (other.joinable()) other.join();
    try {
      tasks::testing::finish(w);
      ++won;
      while (s->nextReserve()) {
      }
    } catch (const AccountIssue&) {
      ++failed;
    } catch (const Cancelled&) {
      ++cancelled;
    }
    s->cancel();
    ASSERT_TRUE(runUntil([&] { return s->active() == 0; }, 10s)) << "cycle " << cycle;
    clock->advance(1s);
  }
  EXPECT_GT(won, 0);
  EXPECT_GT(failed + cancelled, 0);
}

// The same through the real engine on loopback inside a namespace of the test's own: a server
// that passes and one that never answers, raced and cancelled over and over.
TEST(RaceCycles, ThroughTheEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_TRUE(nv::testing::netns::enterPrivate({std::string(kExit) + "/32"}));
  uint32_t lo = if_nametoindex("lo");
  nv::testing::h2::ExitServerOptions so;
  so.host = kExit;
  nv::testing::h2::ExitServer ok(so);
  nv::testing::SilentServer silent(kExit);
  std::vector<AutomaticCandidate> list = {candidate(1, silent.port(), ok.caPEM()), candidate(2, ok.port(), ok.caPEM())};
  std::mt19937 rng(5);
  int won = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto s = AutomaticSelection::make(lo);
    auto w = tasks::spawn(s->winner(list, nullptr));
    if (cycle % 2) {
      tasks::testing::runFor(std::chrono::milliseconds(rng() % 20));
      s->cancel();  // from the handler while the silent server's next call blocks
    }
    ASSERT_TRUE(runUntil([&] { return w.done(); }, 10s));
    try {
      EXPECT_EQ(tasks::testing::finish(w).node.id, uuid(2));
      ++won;
    } catch (const AccountIssue&) {
    }
    s->cancel();
    ASSERT_TRUE(runUntil([&] { return s->active() == 0; }, 5s)) << "cycle " << cycle;
  }
  EXPECT_GT(won, 0);
}

}  // namespace
}  // namespace nv::app
