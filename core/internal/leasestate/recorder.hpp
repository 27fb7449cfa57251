// The last IPv4 address an exit server leased to this device, kept in the state directory
// for the packet-tunnel host.
#pragma once

#include <functional>
#include <string>

#include "core/base/ip.hpp"

namespace nv::leasestate {

inline constexpr const char* kFileName = "last-v2-address";

// The callback that records each leased address; failures are silent and leave the earlier
// record as it was.
std::function<void(const IPAddr&)> Recorder(std::string stateDir);

}  // namespace nv::leasestate
