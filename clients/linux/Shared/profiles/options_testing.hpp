// Profiles for the start-option tests, prepared by the real engine.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/cmd/neravel/neravel.h"
#include "core/cmd/neravel/test_launch.hpp"

namespace nv::app::test {

// An identifier and a name that automatic selection may use.
inline constexpr const char* kServer = nv::testlaunch::kServerID;
inline constexpr const char* kName = "Server";

// The launch request NVPrepare makes of a distribution bundle carrying this token.
inline std::string launchRequest(std::string_view token = nv::testlaunch::kToken) {
  std::string doc =
      R"({"format":"neravel-client-v1","profile":{"interface":"nv0","mtu":1280,)"
      R"("origin":"https://exit.example.net","token":")" +
      std::string(token) +
      R"(","trust_file":"ca.pem","dial_address":"203.0.113.5:443","addresses":["10.8.0.2"]},"trust_pem":)" +
      nv::testlaunch::jsonText(nv::net::testdata::kCertA) + "}";
  char* out = NVPrepare(doc.c_str(), "", "", "");
  std::string s = out ? out : "";
  NVFree(out);
  if (s.rfind(R"({"profile")", 0) != 0) throw std::runtime_error("the engine refused the test profile: " + s);
  return s;
}

inline SavedProfile profile(std::string_view token = nv::testlaunch::kToken) {
  std::string s = launchRequest(token);
  return SavedProfile::validate(Bytes(s.begin(), s.end()));
}

}  // namespace nv::app::test
