/*
 * Turns a server and its launch envelope into the JSON object for the engine, and refuses
 * envelopes without a profile object.
 */
#include "clients/linux/App/selection/automatic_candidate.hpp"

#include <string_view>

#include "clients/linux/Shared/profiles/profile_issue.hpp"

namespace nv::app {

Json AutomaticCandidate::probeObject(const PaidServer& node, std::span<const uint8_t> envelope) {
  Json launch = parseJson(std::string_view(reinterpret_cast<const char*>(envelope.data()), envelope.size()));
  if (!launch.is_object() || launch.empty()) throw ProfileIssue(ProfileIssue::Case::invalid);
  auto profile = launch.find("profile");
  if (profile == launch.end() || !profile->is_object()) throw ProfileIssue(ProfileIssue::Case::invalid);
  // Erases from the parsed copy through the iterator; the envelope bytes themselves keep their
  // token.
  profile->erase("token");
  Json out = Json::object();
  out["id"] = node.id.lower();
  out["name"] = node.name;
  out["launch"] = std::move(launch);
  return out;
}

}  // namespace nv::app
