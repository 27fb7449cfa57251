// Candidate lists for the selection tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/cmd/neravel/test_launch.hpp"

namespace nv::selectiontest {

using testlaunch::jsonText;

inline std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5d1c7a2e-8b4f-4c3d-9e6a-%012d", n);
  return buf;
}

// A launch request without token for an exit server at dial ("IP:port"); transports other
// than "h2" need the 1280 MTU given here.
inline std::string launch(const std::string& dial, const std::string& trustPEM, const std::string& transport = "h2",
                          const std::string& origin = "https://exit.test") {
  return R"({"profile":{"interface":"nv0","mtu":1280,"origin":")" + origin + R"(","transport":")" + transport +
         R"(","dial_address":")" + dial + R"(","addresses":["10.8.0.2"]},"trust_pem":)" + jsonText(trustPEM) +
         R"(,"dial_address":")" + dial + R"("})";
}

inline std::string candidate(int n, const std::string& launchJSON, const std::string& name = "") {
  return R"({"id":")" + uuid(n) + R"(","name":)" + jsonText(name.empty() ? "Server " + std::to_string(n) : name) +
         R"(,"launch":)" + launchJSON + "}";
}

}  // namespace nv::selectiontest
