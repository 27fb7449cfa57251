// A scripted automatic race for the controller's tests: the probe passes the candidates the test
// lets pass, in the order it was handed them, and keeps what it was handed.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "clients/linux/App/selection/automatic_selection.hpp"
#include "tests/road/road_testing.hpp"

namespace nv::road {

struct ScriptedRace {
  // None: every candidate passes.
  std::optional<std::set<app::UUID>> passing;
  // Runs on the loop before each probe passes anything.
  std::function<void(const std::vector<app::AutomaticCandidate>&)> before;
  // How far the clock moves while the factory makes the race, and during each probe.
  app::tasks::Clock::Duration beforeRace{0};
  app::tasks::Clock::Duration perProbe{0};
  std::vector<std::vector<app::UUID>> handed;
  int made = 0;
};

inline app::tasks::Async<void> scriptedProbe(std::shared_ptr<ScriptedRace> race,
                                             std::shared_ptr<app::tasks::ManualClock> clock,
                                             std::vector<app::AutomaticCandidate> candidates,
                                             app::AutomaticSelection::Receive receive) {
  std::vector<app::UUID> ids;
  for (const auto& c : candidates) ids.push_back(c.node.id);
  race->handed.push_back(ids);
  if (race->before) race->before(candidates);
  if (race->perProbe.count()) clock->advance(race->perProbe);
  for (const auto& id : ids)
    if (!race->passing || race->passing->contains(id)) receive(id);
  co_return;
}

// The controller's factory of such races, over the given interface index and clock.
inline VPNController::MakeSelection scriptedSelections(std::shared_ptr<ScriptedRace> race,
                                                       std::shared_ptr<app::tasks::ManualClock> clock) {
  return [race, clock] {
    ++race->made;
    if (race->beforeRace.count()) clock->advance(race->beforeRace);
    app::AutomaticSelection::Options o;
    o.path = 7;
    o.clock = clock;
    o.probe = [race, clock](std::vector<app::AutomaticCandidate> candidates, uint32_t, app::AutomaticSelection::Instant,
                            app::AutomaticSelection::Receive receive) {
      return scriptedProbe(race, clock, std::move(candidates), std::move(receive));
    };
    return app::AutomaticSelection::make(o);
  };
}

}  // namespace nv::road
