// Launch requests: the JSON record the application stores and hands to the engine on start,
// and the strict reading that turns one into connection options.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"
#include "core/internal/config/client.hpp"
#include "core/session/options.hpp"

namespace nv::mobileprofile {

inline const Error ErrProfile = makeError("profile");

struct LaunchRequest {
  config::Client Profile;
  std::string TrustPEM;  // empty: the system root store, where the caller allows it
  std::string DialAddress;
  std::vector<IPAddr> DNS;

  // The managed-endpoint upgrade of the profile; on success the request's dial address
  // follows the profile's new one.
  bool UpgradeManaged();
};

// Standard decoding: member names without regard to case, later duplicates win, null leaves a
// field empty, only whitespace after the value. strict refuses members the record lacks.
std::optional<LaunchRequest> decodeLaunchRequest(std::string_view text, bool strict);
std::string encodeLaunchRequest(const LaunchRequest& r);

struct LaunchOptions {
  core::Options options;
  std::vector<IPAddr> DNS;
};

struct Launch {
  LaunchOptions launch;
  int mtu = 0;
};

// Reads a launch request into connection options and the interface MTU; every refusal is
// ErrProfile.
Result<Launch> parseLaunch(std::string_view request, bool systemRoots, bool tokenOptional);

// The strict object reader: exact, allowed, unrepeated member names, no null values, nothing
// after the object. Member name to raw value text, or ErrProfile.
Result<std::map<std::string, std::string>> checkedObject(std::string_view doc,
                                                         std::span<const std::string_view> allowed);

// One or more PEM certificates and nothing else.
bool validPEM(std::string_view text);

// A well-framed ECH configuration list with at least one non-empty entry.
bool framedECHConfigs(std::span<const uint8_t> list);

}  // namespace nv::mobileprofile
