// One connection attempt of the engine.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"

namespace nv::core {

// Carrier progress: transport, phase, session trace, elapsed time and the error, if any.
using CarrierFunc = std::function<void(const std::string& transport, const std::string& phase,
                                       const std::string& trace, std::chrono::milliseconds elapsed,
                                       const Error& err)>;

struct Options {
  std::string Origin;
  std::string Token;
  std::string TrustPEM;  // empty: system roots
  std::string DialAddress;
  bool RequireECH = false;
  std::vector<uint8_t> ECHConfigList;
  std::string Transport;  // "h2", "h3" or "h3-h2"; empty means "h2"
  std::vector<IPAddr> Assigned;
  bool DynamicAddress = false;
  CarrierFunc OnCarrier;
};

}  // namespace nv::core
