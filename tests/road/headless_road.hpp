// The whole road as a user meets it: neravel-tunnel in its namespace rig with three exit
// servers, the fake portal on a domestic address of the rig's isp namespace (reachable directly
// before a connect and through the split router after it), and `neravel --headless` running as
// an unprivileged user in the os namespace, trusting the portal's test CA through a mount of its
// own. Commands go in as JSON lines; every line that comes out is kept with the time it came.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/portal/fake_portal.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace nv::road {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

class HeadlessRoad {
 public:
  struct Line {
    Steady::time_point at;
    Json json;
  };

  static constexpr int64_t kUser = 42;
  static constexpr const char* kEmail = "user@example.com";
  static constexpr const char* kSubscription = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";

  explicit HeadlessRoad(uid_t uid = 61021);
  ~HeadlessRoad();
  HeadlessRoad(const HeadlessRoad&) = delete;
  HeadlessRoad& operator=(const HeadlessRoad&) = delete;

  const std::string& error() const { return error_; }
  testing::host::HostRig& rig() { return *rig_; }
  testing::FakePortal& portal() { return *portal_; }

  // Server n (1 to 3): exit A over HTTP/3, exit B over HTTP/2, exit C over HTTP/3.
  static std::string serverID(int n);
  static std::string serverName(int n);
  std::string launch(int n) const;

  // Writes an imported profile (a launch request text) into the user's store; before start().
  bool storeImported(const std::string& launch);
  // Starts the program; false (and error()) when it does not come up.
  bool start();

  // Sends the command and waits for its result line: the line, or null after `limit`.
  Json command(const std::string& name, Json arguments = Json::object(), std::chrono::seconds limit = std::chrono::seconds(90));
  // Sends the command without waiting; its id.
  int send(const std::string& name, Json arguments = Json::object());
  Json result(int id, std::chrono::seconds limit = std::chrono::seconds(90));
  // Waits until a line published from index `from` on satisfies `match` for the property.
  std::optional<Line> published(const std::string& property, const std::function<bool(const Json&)>& match,
                                std::chrono::seconds limit, size_t from = 0);
  std::vector<Line> lines();
  size_t count();
  // What the program wrote to its standard error.
  std::string log() const;

 private:
  void read();

  std::string error_;
  uid_t uid_;
  std::unique_ptr<testing::host::HostRig> rig_;
  std::string pkiDir_;
  std::unique_ptr<testing::CertificateFiles> pki_;
  std::unique_ptr<testing::FakePortal> portal_;
  std::string home_, config_, ca_, log_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool ended_ = false;
  int nextID_ = 0;
};

}  // namespace nv::road
