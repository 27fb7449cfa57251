// Automatic mode for the tunnel-side tests: a signed-in automatic session over the real file
// secret store in a temporary directory, stored paid profiles, a race whose probe passes the
// servers a test names (and keeps running until its window ends on a clock of its own), and a
// connection that is up.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/start_options.hpp"
#include "core/cmd/neravel/test_launch.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app::testing {

inline const UUID kSubscription = uuid(100);

// A launch request that the engine allows for any eligible server; n tells its key and dial
// address apart.
inline SavedProfile paidProfile(int n) {
  std::string text = nv::testlaunch::request("203.0.113." + std::to_string(n) + ":443");
  std::string token(nv::testlaunch::kToken);
  char own[40];
  std::snprintf(own, sizeof own, "3f2b8c1e-4d5a-4b6c-8d7e-%012d", n);
  text.replace(text.find(token), token.size(), own);
  text.insert(text.size() - 1, R"(,"dns":["1.1.1.1"])");
  return SavedProfile::validate(Bytes(text.begin(), text.end()));
}

// What the race's probes saw, and the servers they pass.
struct RaceScript {
  std::shared_ptr<tasks::ManualClock> clock = std::make_shared<tasks::ManualClock>();
  std::vector<UUID> pass;                     // passed at once, in this order, by whichever batch holds them
  std::vector<std::vector<UUID>> batches;     // what each batch raced
  std::vector<AutomaticSelection::Receive> receivers;
};

// Passes what the script says, then runs until the window ends.
inline tasks::Async<void> scriptedProbe(std::shared_ptr<RaceScript> s, std::vector<AutomaticCandidate> batch,
                                        AutomaticSelection::Instant end, AutomaticSelection::Receive receive) {
  std::vector<UUID> ids;
  for (const auto& c : batch) ids.push_back(c.node.id);
  s->batches.push_back(ids);
  s->receivers.push_back(receive);
  for (const auto& id : s->pass)
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) receive(id);
  co_await tasks::sleepUntil(s->clock, end);
}

inline std::shared_ptr<AutomaticSelection> scriptedRace(std::shared_ptr<RaceScript> s, uint32_t path = 7) {
  AutomaticSelection::Options o;
  o.path = path;
  o.clock = s->clock;
  o.probe = [s](std::vector<AutomaticCandidate> batch, uint32_t, AutomaticSelection::Instant end,
                AutomaticSelection::Receive receive) { return scriptedProbe(s, std::move(batch), end, std::move(receive)); };
  return AutomaticSelection::make(std::move(o));
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class AutomaticFixture : public ::testing::Test {
 public:
  // Rows that start over call TearDown and SetUp: each round gets a fresh directory.
  void SetUp() override {
    dir_ = tmp_.emplace("nv-tside").path.string();
    h = std::make_unique<Harness>(std::make_shared<platform::FileSecretStore>(dir_ + "/secrets"));
    c = h->make();
  }
  void TearDown() override {
    // Probes still waiting for their window end, so no task is left suspended.
    if (script) script->clock->advance(std::chrono::hours(1));
    tasks::testing::runFor(std::chrono::milliseconds(20));
    script.reset();
    c.reset();
    h.reset();
    tmp_.reset();
  }

  static std::string scope(int server) { return signedIn().scope(uuid(server), kSubscription); }

  // Signed in, automatic, with these servers in the catalogue and a profile stored for each of
  // `stored` (all of them by default).
  void automaticSession(std::vector<int> catalogue, std::optional<std::vector<int>> stored = std::nullopt) {
    auto s = signedIn();
    s.subscriptionID = kSubscription;
    s.audience = h->api->audience();
    h->vault->store(s);
    c->session = s;
    std::vector<PaidServer> list;
    for (int n : catalogue) list.push_back(server(n));
    c->servers = list;
    for (int n : stored.value_or(catalogue)) h->vault->savePaid(paidProfile(n), scope(n));
  }

  // The race over every stored candidate, passing `pass` in order; its winner is resolved.
  std::shared_ptr<AutomaticSelection> race(std::vector<int> pass) {
    script = std::make_shared<RaceScript>();
    for (int n : pass) script->pass.push_back(uuid(n));
    auto r = scriptedRace(script);
    auto list = c->candidates(c->servers(), *c->session(), kSubscription);
    auto won = tasks::testing::finish(tasks::spawn(r->winner(list, [] { return false; })));
    c->resolve(won);
    c->selection = r;
    return r;
  }

  // The race's window ends: its probes return and it collects no more.
  void raceOver() {
    script->clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(tasks::testing::runUntil([&] { return c->selection == nullptr || c->selection->active() == 0; }));
  }

  platform::FakeTunnelConnection& connected() { return h->hold(*c, platform::VPNStatus::connected); }

  // What the tunnel host opens of these options: the profile and the plain binding beside it.
  DirectTunnelProfile::Opened open(const platform::StartOptions& o) {
    return DirectTunnelProfile::open(DirectTunnelProfile::settings(DirectTunnelProfile::deviceKey(*h->store)), o);
  }
  static AutomaticBinding binding(const platform::StartOptions& o) {
    const auto& b = std::get<Bytes>(o.at(TunnelStatus::automatic));
    return AutomaticBinding::decode(text(b));
  }

  std::optional<nv::testing::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<Harness> h;
  std::shared_ptr<VPNController> c;
  std::shared_ptr<RaceScript> script;
};

}  // namespace nv::app::testing
