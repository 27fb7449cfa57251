// One running tunnel: the TUN device with the profile's addresses and MTU (and the kernel's TCP
// offloads), the routes that take all traffic into it, the resolver set to the engine's
// virtual one, the engine started on the physical interface that the host's own path observer
// chose, the packet pumps both ways, and the status kept from the engine's events. Everything it changes is in the leftover record before
// it is changed, and comes back on stop().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Shared/path/netlink_source.hpp"
#include "clients/linux/Shared/path/physical_path.hpp"
#include "clients/linux/Tunnel/leftovers.hpp"
#include "clients/linux/Tunnel/netconfig.hpp"
#include "clients/linux/Tunnel/resolver_config.hpp"
#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/start_options.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"
#include "clients/linux/Shared/tun/device.hpp"
#include "clients/linux/Shared/tun/writer.hpp"

namespace nv::tunnel {

// What a start resolved to.
struct TunnelSpec {
  uid_t uid = 0;
  std::string configuration;
  Bytes launch;
  std::vector<IPAddr> addresses;
  uint32_t mtu = 1280;
  // Present when the automatic binding is honoured.
  std::optional<app::AutomaticBinding> automatic;
  // The journal owner scope of the start's token.
  std::optional<std::string> owner;
  std::filesystem::path stateDir;
};

struct HostSettings {
  std::string linkPattern = "nvtun%d";
  std::vector<std::string> resolvers = {"192.0.2.53", "fd4e:6572:6176::53"};
  ResolverOptions resolver;
  // The startup window of automatic starts.
  int32_t startupWindowMs = 15'000;
  // How long a start waits for the path observer's first choice.
  std::chrono::milliseconds pathWait = std::chrono::seconds(5);
};

class Tunnel {
 public:
  struct Events {
    std::function<void(platform::VPNStatus)> status;
    // The engine ended on its own; the tunnel is down by the time this runs (off its threads).
    std::function<void(platform::DisconnectError)> ended;
  };

  Tunnel(const HostSettings& settings, LeftoverRecord& record, Events events);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Brings everything up; on failure undoes what it did and throws std::exception.
  void start(const TunnelSpec& spec);
  // Ends the engine and undoes every change; idempotent.
  void stop();
  // Stops the engine and starts one for the new spec on the same device. The new engine's
  // reports carry no request: the application ignores those of the request it answered.
  // Throws std::exception (the tunnel is down then).
  void retry(const TunnelSpec& spec);

  // The "status-v1" reply.
  std::string statusReply();
  const TunnelSpec& spec() const { return spec_; }
  // The physical interface the engine was last given.
  uint32_t physicalIndex() const { return index_; }

 private:
  void configureDevice(const TunnelSpec& spec);
  void startEngine(const TunnelSpec& spec);
  void stopEngine();
  void teardown();
  void pumpIn(uint64_t engine);
  void watchEvents(uint64_t engine);
  void watchPath();
  void apply(const std::string& events, uint64_t engine);
  void record(const std::string& event, std::map<std::string, std::string, std::less<>> fields);
  void setStatus(platform::VPNStatus s);

  const HostSettings& settings_;
  LeftoverRecord& record_;
  Events events_;
  TunnelSpec spec_;
  Leftover leftover_;
  std::unique_ptr<Netlink> netlink_;
  std::unique_ptr<tun::TunDevice> device_;
  int link_ = 0;

  std::unique_ptr<path::NetlinkPathSource> pathSource_;
  path::PhysicalPathState pathState_;
  std::atomic<uint32_t> index_{0};

  std::atomic<uint64_t> engine_{0};
  int wake_ = -1;        // ends the pumps and watchers of one engine
  int pathWake_ = -1;    // ends the path watcher
  std::thread in_, events_thread_, path_;
  std::unique_ptr<tun::TunFeed> out_;  // engine -> TUN
  std::atomic<bool> engineEnded_{false};

  std::mutex statusMu_;
  app::TunnelStatus status_;
  bool everOnline_ = false;
  platform::VPNStatus vpn_ = platform::VPNStatus::connecting;
  bool up_ = false;
};

}  // namespace nv::tunnel
