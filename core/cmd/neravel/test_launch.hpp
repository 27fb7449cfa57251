// Launch requests for the engine host's tests.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/net/pem_testdata.hpp"

namespace nv::testlaunch {

// Unique for this process: a pid can come back while an earlier run's directory remains.
inline std::string runName() {
  static const std::string name =
      std::to_string(::getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return name;
}

inline constexpr std::string_view kToken = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
// An identifier that automatic selection may use.
inline constexpr const char* kServerID = "0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5b";

inline std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += {'\\', c};
    else out += c;
  }
  return out + "\"";
}

// A launch request of a public exit server; trustPEM empty means the system roots.
inline std::string request(std::string_view dial = "203.0.113.5:443", int mtu = 1280,
                           std::string_view trustPEM = net::testdata::kCertA,
                           std::string_view origin = "https://exit.example.net") {
  return R"({"profile":{"interface":"nv0","mtu":)" + std::to_string(mtu) + R"(,"origin":")" + std::string(origin) +
         R"(","token":")" + std::string(kToken) + R"(","dial_address":")" + std::string(dial) +
         R"(","addresses":["10.8.0.2"]},"trust_pem":)" + jsonText(trustPEM) + R"(,"dial_address":")" +
         std::string(dial) + R"("})";
}

}  // namespace nv::testlaunch
