// The tunnel host's requests. Every request is bound to its peer's user id as the kernel gave
// it: a user sees, saves, removes, starts and stops only their own configurations, and the
// host reads that user's secret store only as that user. One tunnel runs at a time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "clients/linux/Platform/tunnel/host_server.hpp"
#include "clients/linux/Tunnel/configurations.hpp"
#include "clients/linux/Tunnel/leftovers.hpp"
#include "clients/linux/Tunnel/tunnel.hpp"
#include "clients/linux/Tunnel/user_store.hpp"

namespace nv::tunnel {

struct HostOptions {
  std::filesystem::path state = "/var/lib/neravel-tunnel";
  HostSettings tunnel;
  // When set, only root and members of this group are served.
  std::optional<gid_t> group;
  std::string identifier = "app.neravel.vpn.PacketTunnel";
  std::string version = "0.0.0";
  std::string build = "1";
};

class Host final : public platform::HostServer::Handler {
 public:
  // Cleans what a killed host left before it serves anything.
  explicit Host(HostOptions options);
  ~Host() override;

  void request(const std::shared_ptr<platform::HostChannel>& channel, const platform::wire::Json& request) override;

  // Stops the running tunnel, if any (at the end of the process).
  void shutdown();

 private:
  using Key = std::pair<uid_t, std::string>;

  platform::wire::Json handle(const std::shared_ptr<platform::HostChannel>& ch, const platform::io::Peer& peer,
                              const platform::wire::Json& r);
  bool allowed(const platform::io::Peer& peer) const;
  platform::wire::Configuration owned(uid_t uid, const platform::wire::Json& r);
  void start(const platform::io::Peer& peer, const platform::wire::Configuration& c, const platform::wire::Json& r);
  // The checks of a start and of a retry: the profile and what the host may honour.
  TunnelSpec resolve(const UserContext& user, const platform::wire::Configuration& c, const platform::StartOptions& options);
  void stop(const Key& key);
  void message(const std::shared_ptr<platform::HostChannel>& ch, const platform::io::Peer& peer,
               const platform::wire::Configuration& c, const Bytes& data);
  void setStatus(const Key& key, platform::VPNStatus s);
  platform::VPNStatus statusOf(const Key& key);
  void ended(const Key& key, platform::DisconnectError e);

  HostOptions options_;
  ConfigurationStore configurations_;
  LeftoverRecord record_;

  std::mutex mu_;
  std::map<Key, platform::VPNStatus> statuses_;
  std::map<Key, platform::DisconnectError> lastErrors_;
  std::vector<std::pair<uid_t, std::weak_ptr<platform::HostChannel>>> subscribers_;

  // The one tunnel: who owns it, the tunnel once it is up and whose store it reads. Starts,
  // stops and retries are serialised by tunnelMu_; mu_ guards these and the maps above.
  std::mutex tunnelMu_;
  std::optional<Key> active_;
  std::shared_ptr<Tunnel> started_;
  UserContext users_;
  std::vector<std::thread> workers_;
  std::mutex workersMu_;
};

}  // namespace nv::tunnel
