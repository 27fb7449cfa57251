// Launch requests: the JSON record the application stores and hands to the engine on start.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"
#include "core/options.hpp"

namespace nv::mobileprofile {

inline const Error ErrProfile = makeError("profile");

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

}  // namespace nv::mobileprofile
