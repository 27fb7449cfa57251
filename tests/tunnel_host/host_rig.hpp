// The tunnel host as users meet it, in three network namespaces made for one rig:
//
//   "os":    the neravel-tunnel process (started by the rig) with its TUN device, and the
//            physical veth end; the application's test client runs here as an unprivileged user.
//   "isp":   the other veth end: the physical resolver and a domestic web server (both at
//            addresses on the direct list), and the exit servers (HTTP/3 and HTTP/2, two
//            addresses), which run in this process and forward into a TUN device in "world".
//   "world": behind the exit servers: unbound as the tunnel's resolver, nginx and iperf3, on
//            IPv4 and IPv6, and the tunnel's managed gateway.
//
// The os namespace's resolver file is /etc/netns/<os>/resolv.conf, which `ip netns exec`
// puts over /etc/resolv.conf for the host and every tool the rig runs there. Names carry the
// process id; everything is removed when the rig ends. Needs root.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/linux/Shared/tun/device.hpp"
#include "clients/linux/Shared/tun/writer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/tun_reader.hpp"

namespace nv::testing::host {

using Json = nlohmann::json;

inline constexpr const char* kTunnel4 = "10.8.0.2";
inline constexpr const char* kTunnel6 = "fd08::2";
inline constexpr const char* kGateway4 = "10.8.0.1";
inline constexpr const char* kFar4 = "10.77.0.1";      // world: web, iperf3
inline constexpr const char* kFar6 = "fd77::1";
inline constexpr const char* kFarResolver = "10.77.0.53";
inline constexpr const char* kFarName = "far.example";  // only the world's resolver knows it
inline constexpr const char* kDomestic4 = "5.1.41.10";  // isp: web, on the direct list
inline constexpr const char* kDomestic6 = "2a02:6b8::10";
inline constexpr const char* kDomesticName = "shop.ru";
inline constexpr const char* kResolver = "5.1.41.53";  // isp: the physical resolver
inline constexpr const char* kPhys4 = "10.99.0.1";
inline constexpr const char* kPhys6 = "fd99::1";
inline constexpr const char* kUplink4 = "10.99.0.2";
inline constexpr const char* kUplink6 = "fd99::2";
inline constexpr const char* kExitA = "203.0.113.10";  // the exit servers' addresses in isp
inline constexpr const char* kExitB = "203.0.113.11";
inline constexpr const char* kExitC = "203.0.113.12";  // only with RigOptions::thirdExit
inline constexpr const char* kPublicResolver = "1.1.1.1";  // world, only with RigOptions::publicResolver
inline constexpr int kWebPort = 8080;
inline constexpr int kIperfPort = 5201;
inline constexpr const char* kServerA = "0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5b";
inline constexpr const char* kServerB = "6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

using netns::Process;
using netns::RunResult;

// One exit server of either transport, forwarding into the world's TUN device.
class Exit {
 public:
  virtual ~Exit() = default;
  virtual std::string dialAddress() const = 0;
  virtual std::string origin() const = 0;
  virtual std::string caPEM() const = 0;
  virtual void inject(std::vector<std::vector<uint8_t>> packets) = 0;
  // Sessions the server answered so far.
  virtual int sessions() = 0;
  // HTTP/2 only: answer the next requests with this status (200 serves).
  virtual void setStatus(int status) = 0;
};

struct RigOptions {
  bool ipv6Profile = true;  // the profile (and the HTTP/3 assignment) holds fd08::2 too
  int mtu = 1280;           // the profile's, also of the world's TUN device
  bool thirdExit = false;   // exit C beside A and B
  // The world's resolver also answers on the public resolver profiles get by default.
  bool publicResolver = false;
};

// The application's test client: a process of the client helper running as a user of its own,
// taking one command a line and answering one JSON line each.
class Client {
 public:
  Client(Process process, int in, int out, uid_t uid) : process_(std::move(process)), in_(in), out_(out), uid_(uid) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Sends the command and returns its answer (null after 120 s or when the helper ended).
  Json ask(const std::string& command);
  uid_t uid() const { return uid_; }
  const std::string& log() const { return process_.log(); }

 private:
  Process process_;
  int in_ = -1, out_ = -1;
  uid_t uid_;
  std::string buf_;
};

class HostRig {
 public:
  explicit HostRig(RigOptions options = {});
  ~HostRig();
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  const std::string& error() const { return error_; }
  const std::string& os() const { return os_; }
  const std::string& isp() const { return isp_; }
  const std::string& world() const { return world_; }
  const std::string& dir() const { return dir_; }
  std::string socket() const { return dir_ + "/run/tunnel.sock"; }
  std::string resolvConf() const { return "/etc/netns/" + os_ + "/resolv.conf"; }
  std::string hostData() const { return dir_ + "/hostdata"; }

  // Starts neravel-tunnel in the os namespace and waits until it listens; extra settings lines
  // go into its settings file.
  bool startHost(const std::string& extra = "");
  Process& host() { return host_; }

  // A client as a new user; it writes a profile of exit A (HTTP/3) or B, a session and so on
  // on command (see the client helper).
  std::unique_ptr<Client> client(uid_t uid);

  // The launch request of an exit: "h3", "h2" or "h3-h2" to exit A, B or C.
  std::string launch(const std::string& transport, char exit = 'A') const;
  Exit& exit(const std::string& transport, char exit = 'A');

  RunResult run(const std::string& ns, const std::vector<std::string>& argv, std::chrono::seconds timeout);
  Process spawn(const std::string& ns, const std::vector<std::string>& argv, const std::string& name,
                const std::vector<std::string>& env = {});
  bool shell(const std::string& script);

  // What an observer compares before and after: routes, rules and the resolver file.
  std::string networkState();

  // Packets the exit servers forwarded into the world, and those the world sent back.
  uint64_t forwarded() const { return forwarded_.load(); }
  uint64_t injected() const { return injected_.load(); }

 private:
  bool build();
  bool startWorld();
  bool startIsp();
  bool startExits();
  void teardown();

  RigOptions opts_;
  netns::Namespaces namespaces_{"nvh", {"o", "i", "w"}};
  std::string error_, os_, isp_, world_, dir_;
  std::unique_ptr<tun::TunDevice> worldTun_;
  std::unique_ptr<tun::TunWriter> worldWriter_;  // the exit servers -> the world's TUN
  std::vector<std::shared_ptr<Exit>> exits_;  // h3 A, h2 A, h3 B, h2 B (, h3 C, h2 C)
  std::atomic<Exit*> current_{nullptr};       // the exit that forwarded last, which gets the replies
  std::atomic<uint64_t> forwarded_{0}, injected_{0};
  std::unique_ptr<TunReader> worldReader_;  // the world's TUN -> the exit that forwarded last
  std::vector<Process> servers_;
  Process host_;
  int clients_ = 0;
};

// The JSON object of a launch request's text.
Json parse(const std::string& text);

}  // namespace nv::testing::host
