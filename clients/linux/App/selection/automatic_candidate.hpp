// One server of the automatic race: a catalogue entry with its validated profile.
#pragma once

#include <cstdint>
#include <span>

#include "clients/linux/App/account/records.hpp"
#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/profiles/saved_profile.hpp"

namespace nv::app {

struct AutomaticCandidate {
  AutomaticCandidate(PaidServer n, SavedProfile p) : node(std::move(n)), profile(std::move(p)) {}

  PaidServer node;
  SavedProfile profile;

  // The element of the engine's candidate array: {"id", "name", "launch"}, the launch request
  // without its token (the engine checks a candidate again itself and never needs it).
  Json probeObject() const { return probeObject(node, profile.envelope()); }
  // The same for any envelope: envelope bytes that are not JSON throw the reader's error
  // (DecodeError); anything but a non-empty object with a "profile" object, ProfileIssue::invalid.
  static Json probeObject(const PaidServer& node, std::span<const uint8_t> envelope);
};

}  // namespace nv::app
