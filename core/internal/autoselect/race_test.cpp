#include "core/internal/autoselect/race.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace nv::autoselect {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A public exit server's launch request without token; the dial address names the script.
std::string launch(int n, const std::string& transport = "h2") {
  std::string dial = "198.51.100." + std::to_string(n) + ":443";
  return R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.example.net","transport":")" + transport +
         R"(","dial_address":")" + dial + R"(","addresses":["10.8.0.2"]},"trust_pem":"","dial_address":")" + dial +
         R"("})";
}

std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0b6c2f8e-1d3a-4e5f-9a7b-%012d", n);
  return buf;
}

Candidate candidate(int n) { return Candidate{uuid(n), "Server " + std::to_string(n), launch(n), std::nullopt}; }

int scriptOf(const core::Options& o) {
  auto at = o.DialAddress.find("100.") + 4;
  return std::stoi(o.DialAddress.substr(at, o.DialAddress.find(':') - at));
}

// A probe that finishes `delay` after the first probe started and passes or fails as scripted;
// it ends early with the context. Counting from one instant keeps the scripted finishing order
// even when a loaded machine starts some probes late.
struct Script {
  std::chrono::milliseconds delay;
  bool pass;
  bool stubborn = false;  // ignores the context's end and passes late
};

struct FakeProbes {
  std::map<int, Script> scripts;
  std::mutex mu;
  std::vector<int> started;
  int running = 0, maxRunning = 0, finished = 0;
  std::vector<int> finishedAtStart;  // how many had finished when each probe started
  std::optional<SteadyTime> firstStart;

  CheckFunc check() {
    return [this](ContextPtr ctx, core::Options o) -> asio::awaitable<Error> { return run(ctx, o); };
  }

  asio::awaitable<Error> run(ContextPtr ctx, core::Options o) {
    int n = scriptOf(o);
    Script s = scripts.count(n) ? scripts[n] : Script{0ms, true};
    SteadyTime at;
    {
      std::lock_guard lk(mu);
      if (!firstStart) firstStart = std::chrono::steady_clock::now();
      at = *firstStart + s.delay;
      started.push_back(n);
      finishedAtStart.push_back(finished);
      maxRunning = std::max(maxRunning, ++running);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, at);
    DoneRegistration reg;
    if (!s.stubborn) reg = ctx->onDone(ex, [&t] { t.cancel(); });
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lk(mu);
      --running;
      ++finished;
    }
    if (s.stubborn) co_return nullptr;
    if (ctx->err()) co_return ctx->err();
    co_return s.pass ? nullptr : ErrUnavailable;
  }
};

std::vector<std::string> drain(Selection& s) {
  std::vector<std::string> out;
  while (auto id = s.next()) out.push_back(*id);
  return out;
}

std::shared_ptr<Selection> begin(std::vector<Candidate> c, CheckFunc check, std::chrono::milliseconds timeout,
                                 Timing t = {}) {
  auto [ctx, cancel] = Context::withTimeout(nullptr, timeout);
  return Selection::start(ctx, cancel, std::move(c), std::move(check), t);
}

TEST(Race, WinnersInFinishingOrderFailuresNever) {
  FakeProbes p;
  p.scripts = {{1, {480ms, true}}, {2, {80ms, true}}, {3, {240ms, false}}, {4, {20ms, false}}, {5, {320ms, true}}};
  auto s = begin({candidate(1), candidate(2), candidate(3), candidate(4), candidate(5)}, p.check(), 1000ms);
  EXPECT_EQ(drain(*s), (std::vector<std::string>{uuid(2), uuid(5), uuid(1)}));
  // Few jobs start in the given order.
  EXPECT_EQ(p.started, (std::vector<int>{1, 2, 3, 4, 5}));
}

// The early probes pass at once and the deadlines leave a loaded machine plenty of time for
// them; the late ones pass well after the deadline, which the race compares with the instant
// each probe finished, so they never count however the threads are scheduled.
TEST(Race, LateSuccessNeverReported) {
  FakeProbes p;
  p.scripts = {{1, {0ms, true}}, {2, {1500ms, true}}};
  auto s = begin({candidate(1), candidate(2)}, p.check(), 500ms);
  EXPECT_EQ(drain(*s), std::vector<std::string>{uuid(1)});
  // The race's own limit applies on top of a longer caller deadline.
  FakeProbes q;
  q.scripts = {{1, {0ms, true}}, {2, {1500ms, true}}, {3, {1000ms, true, true}}};
  Timing shortLimit;
  shortLimit.limit = 500ms;
  auto s2 = begin({candidate(1), candidate(2), candidate(3)}, q.check(), 10000ms, shortLimit);
  EXPECT_EQ(drain(*s2), std::vector<std::string>{uuid(1)});
  // The probe that passed after the deadline has finished by now; it was still not reported.
  s2.reset();
  EXPECT_EQ(q.finished, 3);
}

TEST(Race, CandidatesThatMayNotBeProbedAreSkipped) {
  FakeProbes p;
  Candidate upper = candidate(1);
  Candidate lower = candidate(2);
  upper.id = "AAAAAAAA-1D3A-4E5F-9A7B-000000000001";
  lower.id = "aaaaaaaa-1d3a-4e5f-9a7b-000000000001";  // the same identifier in another case: both skipped
  Candidate both = candidate(3);
  both.bundle = "{}";
  Candidate neither = candidate(4);
  neither.launch.reset();
  Candidate french = candidate(5);
  french.name = "Paris FR";
  Candidate bundleNoToken{uuid(6), "Six", std::nullopt,
                          R"({"interface":"nv0","mtu":1280,"origin":"https://exit.example.net",)"
                          R"("dial_address":"198.51.100.6:443","addresses":["10.8.0.2"]})"};
  Candidate privateDial{uuid(7), "Seven", std::string(R"({"profile":{"interface":"nv0","mtu":1280,)"
                                                      R"("origin":"https://exit.example.net","dial_address":"10.1.2.3:443",)"
                                                      R"("addresses":["10.8.0.2"]},"trust_pem":"","dial_address":"10.1.2.3:443"})"),
                        std::nullopt};
  Candidate unknownTransport{uuid(10), "Ten", launch(10, "h4"), std::nullopt};
  Candidate upperOK = candidate(8);
  upperOK.id = "0B6C2F8E-1D3A-4E5F-9A7B-000000000008";
  Candidate ok = candidate(9);
  auto s = begin({upper, lower, both, neither, french, bundleNoToken, privateDial, unknownTransport, upperOK, ok},
                 p.check(), 1000ms);
  auto got = drain(*s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{upperOK.id, ok.id}));  // letter case kept
  EXPECT_EQ(p.started.size(), 2u);
}

TEST(Race, MoreThanEightJobsAreShuffledAndBounded) {
  bool reordered = false;
  for (int round = 0; round < 3 && !reordered; ++round) {
    FakeProbes p;
    std::vector<Candidate> c;
    std::vector<int> given;
    for (int i = 1; i <= 12; ++i) {
      c.push_back(candidate(i));
      given.push_back(i);
      p.scripts[i] = {200ms, i % 2 == 0};  // time for all eight to start before the first ends
    }
    auto s = begin(c, p.check(), 1000ms);
    auto got = drain(*s);
    EXPECT_EQ(got.size(), 6u);
    std::lock_guard lk(p.mu);
    ASSERT_EQ(p.started.size(), 12u);
    EXPECT_EQ(p.maxRunning, 8);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(p.finishedAtStart[i], 0);
    // The ninth starts only when one of the first eight has finished.
    EXPECT_GE(p.finishedAtStart[8], 1);
    reordered = p.started != given;
  }
  EXPECT_TRUE(reordered);
}

TEST(Race, EndStopsABlockedNextAtOnce) {
  FakeProbes p;
  p.scripts = {{1, {60s, true}}};
  auto s = begin({candidate(1)}, p.check(), 1000ms);
  auto waiting = std::async(std::launch::async, [&] { return s->next(); });
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  s->end();
  ASSERT_EQ(waiting.wait_for(800ms), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms);
  EXPECT_FALSE(s->next());
  s.reset();  // joins the race thread: the running probe has ended
  std::lock_guard lk(p.mu);
  EXPECT_EQ(p.running, 0);
}

TEST(Race, DeadlineEndsNextAndTheProbes) {
  FakeProbes p;
  p.scripts = {{1, {60s, true}}};
  auto s = begin({candidate(1)}, p.check(), 30ms);
  EXPECT_FALSE(s->next());
  s.reset();
  std::lock_guard lk(p.mu);
  EXPECT_EQ(p.running, 0);
}

TEST(Race, IdentifiersQueuedBeforeTheCloseStayReadable) {
  FakeProbes p;
  p.scripts = {{1, {1ms, true}}, {2, {2ms, true}}};
  auto s = begin({candidate(1), candidate(2)}, p.check(), 1000ms);
  std::this_thread::sleep_for(100ms);  // the race is over and its queue closed by now
  EXPECT_EQ(drain(*s), (std::vector<std::string>{uuid(1), uuid(2)}));
}

TEST(Race, ProbeOptionsFromLaunchAndBundle) {
  auto c = candidate(3);
  auto o = c.Options();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->DialAddress, "198.51.100.3:443");
  EXPECT_TRUE(o->Token.empty());
  Candidate b{uuid(4), "Four", std::nullopt,
              R"({"interface":"nv0","mtu":1280,"origin":"https://exit.example.net","token":"3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e",)"
              R"("dial_address":"198.51.100.4:443","addresses":["10.8.0.2"]})"};
  auto ob = b.Options();
  ASSERT_TRUE(ob);
  EXPECT_EQ(ob->DialAddress, "198.51.100.4:443");
  Candidate ech = candidate(5);
  ech.launch = R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.example.net","require_ech":true,)"
               R"("dial_address":"198.51.100.5:443","addresses":["10.8.0.2"]},"trust_pem":"","dial_address":"198.51.100.5:443"})";
  EXPECT_FALSE(ech.Options());
}

TEST(Race, CheckRefusesWhatCannotBeProbed) {
  asio::io_context io;
  auto run = [&](core::Options o, std::optional<Network> n = std::nullopt) {
    auto f = asio::co_spawn(io, check(Context::background(), std::move(o), std::move(n)), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  core::Options base;
  base.Origin = "https://exit.example.net";
  base.DialAddress = "127.0.0.1:9";
  auto noECH = base;
  noECH.RequireECH = true;
  EXPECT_TRUE(is(run(noECH), ErrUnavailable));
  auto badTrust = base;
  badTrust.TrustPEM = "not a certificate";
  EXPECT_TRUE(is(run(badTrust), ErrUnavailable));
  auto badOrigin = base;
  badOrigin.Origin = "exit.example.net";
  EXPECT_TRUE(is(run(badOrigin), ErrUnavailable));
  Network half;
  half.dial = boundNetwork(1).dial;
  EXPECT_TRUE(is(run(base, half), ErrUnavailable));
  // Index 0: no physical interface, every socket fails to bind.
  Error down = run(base, boundNetwork(0));
  EXPECT_TRUE(down);
  EXPECT_FALSE(is(down, ErrUnavailable));
}

TEST(Race, DecodesCandidatesLeniently) {
  auto c = decodeCandidates(R"([{"ID":"a","Name":"n","LAUNCH":{"x":1},"extra":5},{"id":"b","bundle":{}},null])");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 3u);
  EXPECT_EQ((*c)[0].id, "a");
  EXPECT_EQ((*c)[0].name, "n");
  EXPECT_EQ((*c)[0].launch, std::optional<std::string>(R"({"x":1})"));
  EXPECT_FALSE((*c)[0].bundle);
  EXPECT_TRUE((*c)[1].bundle);
  EXPECT_FALSE(decodeCandidates("not json"));
  EXPECT_FALSE(decodeCandidates(R"({"id":"a"})"));
  EXPECT_FALSE(decodeCandidates(R"([{"id":5}])"));
  EXPECT_TRUE(decodeCandidates("[]"));
}

}  // namespace
}  // namespace nv::autoselect
