// The whole engine behind a real TUN device, in two network namespaces made for one rig:
//
//   "os":  the TUN device (the tunnel addresses) whose packets the rig pumps through NVInput
//          and NVRead, and the physical veth end to which the engine binds its sockets. The
//          kernel's own traffic (curl, iperf3) routes into the TUN; the engine's bound sockets
//          leave over the veth.
//   "net": the other veth end with the exit server (HTTP/2 or CONNECT-IP) in forwarding mode,
//          whose session packets leave into a TUN device of its own, and the real servers
//          (nginx, iperf3 -s) that answer both there (far addresses) and on the veth (direct
//          addresses, which are on the direct routing list).
//
// Names carry the process id; everything is removed when the rig ends. Needs root.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/linux/Shared/tun/device.hpp"
#include "clients/linux/Shared/tun/writer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/tun_reader.hpp"

namespace nv::testing::rig {

enum class Transport { h2, connectIP };

// Addresses seen from the os namespace.
inline constexpr const char* kTunnel4 = "10.8.0.2";    // the tunnel's own addresses
inline constexpr const char* kTunnel6 = "fd08::2";
inline constexpr const char* kFar4 = "10.77.0.1";      // behind the exit server, not direct
inline constexpr const char* kFar6 = "fd77::1";
inline constexpr const char* kDirect4 = "5.1.41.10";   // on the direct list, in the net namespace
inline constexpr const char* kDirect6 = "2a02:6b8::10";
inline constexpr const char* kPhys4 = "10.99.0.1";     // the physical side of the os namespace
inline constexpr const char* kPhys6 = "fd99::1";
inline constexpr const char* kUplink4 = "10.99.0.2";   // the net namespace's end of the veth
inline constexpr const char* kUplink6 = "fd99::2";
inline constexpr int kWebPort = 8080;                  // nginx: /blob and /ip (the client's address)
inline constexpr int kIperfPort = 5201;

struct RigOptions {
  Transport transport = Transport::h2;
  int mtu = 1280;          // the profile's MTU, also of both TUN devices
  size_t blobBytes = 1 << 20;
  bool iperf = true;       // start iperf3 -s in the net namespace
  int iperfServers = 1;    // iperf3 -s processes on consecutive ports from kIperfPort
  std::vector<std::string> dns;  // the launch request's resolvers; empty: the engine's defaults
  bool offload = true;           // both TUN devices with the kernel's TCP offloads
};

// The transmit queue of the rig's TUN devices: room for the bursts of a fast sender.
inline constexpr unsigned kTunQueue = 1000;

using netns::Process;
using netns::RunResult;

class Rig {
 public:
  explicit Rig(RigOptions options);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Empty when the rig came up; otherwise what failed.
  const std::string& error() const { return error_; }
  const RigOptions& options() const { return opts_; }
  const std::string& osNs() const { return os_; }
  const std::string& netNs() const { return net_; }
  uint64_t engine() const { return engine_; }

  // Waits until the engine reports its session online (bounded by timeout).
  bool waitOnline(std::chrono::seconds timeout);
  // Every event the engine logged so far.
  std::string events();

  // Runs argv inside the namespace with a clean environment.
  RunResult run(const std::string& ns, const std::vector<std::string>& argv, std::chrono::seconds timeout);
  // Starts argv inside the namespace; output goes to a log file beside the rig's files.
  Process spawn(const std::string& ns, const std::vector<std::string>& argv, const std::string& name);

  const std::vector<uint8_t>& blob() const { return blob_; }
  const std::string& dir() const { return dir_; }

  // Packets the pumps moved, and the offers the engine's full queue turned away.
  uint64_t packetsIn() const { return in_; }
  uint64_t packetsOut() const { return out_; }
  uint64_t dropped() const { return dropped_; }
  // Packets the exit server took from the session and forwarded: all, and those to one address.
  uint64_t forwarded() const { return forwarded_; }
  uint64_t forwardedTo(const std::string& address) const;

  // Drops this share of the packets on the physical link, in both directions, as a lossy
  // Wi-Fi would (nftables in the net namespace); 0 removes the loss.
  bool setLoss(int percent);

  // Resident memory of this process, in KiB.
  static long residentKiB();

 private:
  bool build();
  bool startExit();
  bool startEngine();
  bool startServers();
  bool input(const tun::PacketBuffer& packets);
  void teardown();

  RigOptions opts_;
  std::string error_;
  netns::Namespaces namespaces_{"nvr", {"o", "n"}};
  std::string os_, net_, dir_;
  std::unique_ptr<tun::TunDevice> tun_, exit_;
  std::unique_ptr<tun::TunFeed> feed_;          // engine -> os TUN
  std::unique_ptr<tun::TunWriter> exitWriter_;  // exit server -> exit TUN
  uint32_t physIndex_ = 0;
  uint64_t engine_ = 0;
  std::shared_ptr<void> exitServer_;  // the h2 or h3 exit server
  std::string exitAddress_, exitOrigin_, exitCA_;
  std::vector<uint8_t> blob_;
  std::vector<Process> servers_;
  std::unique_ptr<TunReader> inReader_, exitReader_;  // os TUN -> engine, exit TUN -> session
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> in_{0}, out_{0}, dropped_{0}, forwarded_{0};
  std::mutex evMu_;
  mutable std::mutex fwdMu_;
  std::map<std::array<uint8_t, 16>, uint64_t> fwdTo_;  // by destination (IPv4 in the first four bytes)
  std::string events_;
  // Posts packets from the exit TUN into the session.
  std::function<void(std::vector<std::vector<uint8_t>>)> inject_;
};

// Runs a shell command line, its errors shown; true when it exited with 0.
inline bool shell(const std::string& script) { return netns::shell(script, true); }

}  // namespace nv::testing::rig
