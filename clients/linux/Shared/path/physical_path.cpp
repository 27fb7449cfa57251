/*
 * Turns reported network paths into changes of the chosen physical interface. Each report replaces
 * stored state and then runs step(), which stays silent until a ranking and a path for every entry
 * of kTypes are held. step() tries the ranked interfaces first, then each type's own list, and
 * lets selection_ decide whether the result is news. Once cancelled, reports are dropped before
 * they touch the state.
 */
#include "clients/linux/Shared/path/physical_path.hpp"

#include <algorithm>

namespace nv::path {

const char* linkName(InterfaceType t) {
  switch (t) {
    case InterfaceType::wired: return "ethernet";
    case InterfaceType::wifi: return "wifi";
    case InterfaceType::cellular: return "cellular";
  }
  return "";
}

namespace {

bool watched(InterfaceType t) {
  return std::find(std::begin(PhysicalPathState::kTypes), std::end(PhysicalPathState::kTypes), t) !=
         std::end(PhysicalPathState::kTypes);
}

std::vector<PathInterface> preferredOf(const NetworkPath& p) {
  std::vector<PathInterface> out;
  if (!p.satisfied) return out;
  for (const auto& i : p.interfaces)
    if (watched(i.type) && p.uses(i.type)) out.push_back(i);
  return out;
}

}  // namespace

std::optional<PathChange> PhysicalPathState::ranking(const NetworkPath& p) {
  if (cancelled_) return std::nullopt;
  preferred_ = preferredOf(p);
  return step();
}

std::optional<PathChange> PhysicalPathState::typed(InterfaceType t, const NetworkPath& p) {
  if (cancelled_) return std::nullopt;
  paths_[t] = p;
  return step();
}

std::optional<PathChange> PhysicalPathState::all(const PathReports& r) {
  if (cancelled_) return std::nullopt;
  preferred_ = preferredOf(r.ranking);
  for (auto t : kTypes) {
    auto it = r.typed.find(t);
    // A type missing from the reports gets an unsatisfied path, so an older path cannot linger and
    // step() finds all types present.
    paths_[t] = it == r.typed.end() ? NetworkPath{} : it->second;
  }
  return step();
}

std::optional<PathChange> PhysicalPathState::step() {
  if (!preferred_ || paths_.size() != std::size(kTypes)) return std::nullopt;
  std::vector<PathInterface> candidates = *preferred_;
  for (auto t : kTypes)
    for (const auto& i : paths_[t].interfaces)
      if (i.type == t) candidates.push_back(i);
  for (const auto& c : candidates) {
    auto it = paths_.find(c.type);
    if (it == paths_.end()) continue;
    const NetworkPath& p = it->second;
    bool listed = std::any_of(p.interfaces.begin(), p.interfaces.end(),
                              [&](const PathInterface& i) { return i.index == c.index; });
    // The range is tested before the cast to 32 bits: 1 << 33 would otherwise become 0, the value
    // for no interface.
    if (!p.satisfied || !listed || c.index <= 0 || c.index > int64_t(UINT32_MAX)) continue;
    auto action = selection_.update(uint32_t(c.index), p, p.gateways);
    if (!action) return std::nullopt;
    return PathChange{uint32_t(c.index), std::string(linkName(c.type)), *action};
  }
  // Losing every candidate is recorded as index 0, so the same interface coming back counts as a
  // switch.
  auto action = selection_.update(0, std::nullopt, {});
  if (!action) return std::nullopt;
  return PathChange{0, std::nullopt, *action};
}

}  // namespace nv::path
