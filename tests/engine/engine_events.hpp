// Aids for tests that start engines through the C interface: launch requests for the test
// exit servers, the event log collected until something shows up, and a private network
// namespace in which a public-looking exit address lives on the loopback device.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/cmd/neravel/neravel.h"
#include "core/cmd/neravel/test_launch.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::enginetest {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Inside the namespace this address sits on the loopback device, so an automatic engine may
// dial it (automatic starts refuse loopback and private exit addresses).
inline constexpr const char* kPublicExit = "203.0.113.5";

struct LaunchParams {
  std::string origin;
  std::string dial;  // "IP:port"
  std::string trustPEM;
  std::string transport;  // empty: the profile names none
  std::vector<uint8_t> echConfigList;
  bool dynamicAddress = false;
};

inline std::string launch(const LaunchParams& s) {
  std::string profile = R"({"interface":"nv0","mtu":1280,"origin":)" + Json(s.origin).dump() + R"(,"token":")" +
                        std::string(testlaunch::kToken) + R"(","dial_address":)" + Json(s.dial).dump();
  if (!s.transport.empty()) profile += R"(,"transport":)" + Json(s.transport).dump();
  if (!s.echConfigList.empty()) profile += R"(,"ech_config_list":")" + base64::encode(s.echConfigList) + "\"";
  if (s.dynamicAddress) profile += R"(,"dynamic_address":true)";
  profile += R"(,"addresses":["10.8.0.2"]})";
  return R"({"profile":)" + profile + R"(,"trust_pem":)" + Json(s.trustPEM).dump() + R"(,"dial_address":)" +
         Json(s.dial).dump() + "}";
}

// A state folder of the engine under this run's temporary directory, removed at exit.
inline std::string stateDir(const std::string& name) {
  static const nv::testing::TempDir root("nv-engine");
  auto d = root.path / name;
  std::filesystem::create_directories(d);
  return d.string();
}

// Everything an engine logged, drained through NVEvents.
class EventLog {
 public:
  explicit EventLog(uint64_t engine) : engine_(engine) {}

  void drain() {
    char* text = NVEvents(engine_);
    std::string s = text ? text : "";
    NVFree(text);
    auto page = Json::parse(s, nullptr, false);
    ASSERT_TRUE(page.is_array()) << s;
    for (auto& e : page) events_.push_back(std::move(e));
  }
  // Drains until pred accepts an event; the real-time cap only bounds a failing test.
  const Json* waitFor(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds cap = 20s) {
    for (auto until = std::chrono::steady_clock::now() + cap;;) {
      size_t from = events_.size();
      drain();
      for (size_t i = from; i < events_.size(); ++i)
        if (pred(events_[i])) return &events_[i];
      if (std::chrono::steady_clock::now() > until) return nullptr;
      std::this_thread::sleep_for(10ms);
    }
  }
  const Json* waitState(const std::string& phase, std::chrono::milliseconds cap = 20s) {
    return waitFor([&](const Json& e) { return e.value("event", "") == "state" && e.value("phase", "") == phase; },
                   cap);
  }
  bool seenState(const std::string& phase) const {
    for (const auto& e : events_)
      if (e.value("event", "") == "state" && e.value("phase", "") == phase) return true;
    return false;
  }
  // "carrier" events as "<transport> <phase> <result>", in log order.
  std::vector<std::string> carriers() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.value("event", "") == "carrier")
        out.push_back(e.value("transport", "") + " " + e.value("phase", "") + " " + e.value("result", ""));
    return out;
  }
  const std::vector<Json>& all() const { return events_; }
  std::string text() const { return Json(events_).dump(); }

 private:
  uint64_t engine_;
  std::vector<Json> events_;
};

// Moves the process into a network namespace of its own (it ends with the process) with the
// loopback device up and the public exit address on it. False when not root.
inline bool privateNetwork() {
  return ::geteuid() == 0 && nv::testing::netns::enterPrivate({std::string(kPublicExit) + "/32"});
}

}  // namespace nv::enginetest
