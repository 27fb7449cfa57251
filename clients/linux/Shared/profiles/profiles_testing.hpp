// Profile documents and launch requests for the profile tests.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/cmd/neravel/neravel.h"
#include "core/net/pem_testdata.hpp"

namespace nv::app::testing {

inline constexpr std::string_view kToken = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
inline constexpr std::string_view kPEM = net::testdata::kCertA;
// The managed server of these tests: the engine reads both on its first use.
inline constexpr const char* kManagedAddress = "198.51.100.20";

inline void useTestManagedServer() {
  ::setenv("NERAVEL_MANAGED_ADDRESS", kManagedAddress, 1);
  ::setenv("NERAVEL_MANAGED_CERT_SHA256", std::string(net::testdata::kCertADigest).c_str(), 1);
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A bare client profile the engine accepts once a trust PEM comes beside it.
inline nlohmann::json client(std::string origin = "https://exit.example.net") {
  return {{"interface", "nv0"},     {"mtu", 1280},
          {"origin", origin},       {"token", kToken},
          {"trust_file", "ca.pem"}, {"dial_address", "203.0.113.5:443"},
          {"addresses", {"10.8.0.2"}}};
}

// The engine takes a bundle's PEM only for a profile that names a trust file.
inline nlohmann::json wrapper(nlohmann::json profile = client(), std::string_view pem = kPEM) {
  if (pem.empty()) profile.erase("trust_file");
  else profile["trust_file"] = "ca.pem";
  return {{"format", "neravel-client-v1"}, {"profile", profile}, {"trust_pem", pem}};
}

inline Bytes doc(const nlohmann::json& j) { return bytes(j.dump()); }

// A prepared launch request of a public exit server.
inline nlohmann::json launch() {
  return {{"profile",
           {{"interface", "nv0"},
            {"mtu", 1280},
            {"origin", "https://exit.example.net"},
            {"token", kToken},
            {"addresses", {"10.8.0.2"}}}},
          {"trust_pem", ""},
          {"dial_address", "203.0.113.5:443"},
          {"dns", {"1.1.1.1"}}};
}

// Calls the real engine and counts the calls and what reached it.
struct CountingEngine {
  int calls = 0;
  std::string document, pem, dial, dns;
  ProfileStore::PrepareCall call() {
    return [this](const char* d, const char* p, const char* a, const char* s) {
      ++calls;
      document = d, pem = p, dial = a, dns = s;
      return NVPrepare(d, p, a, s);
    };
  }
};

}  // namespace nv::app::testing
