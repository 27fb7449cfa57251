// The application's tunnel configurations and connections as a client of the tunnel host's
// socket (wire.hpp): each operation is one request on a fresh connection; status changes come
// over a subscription that stays connected and reconnects when the host comes back.
//
// The application talks only to a host that runs as root or as this user: requests carry the
// start options and the journal owner token.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Platform/tunnel/wire.hpp"

namespace nv::platform {

// The setting "NeravelTunnelSocket" when it is an absolute path, else /run/neravel/tunnel.sock.
std::filesystem::path tunnelSocketPath();

class HostTunnelManagers final : public TunnelManagers {
 public:
  struct Options {
    std::filesystem::path socket = tunnelSocketPath();
    // Where this user's secret store lives, for the host to read there as this user.
    std::string secretsRoot;
    std::string secretsGroup;
    // How long one request waits for its reply.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // How long a provider message waits for its reply.
    std::chrono::milliseconds messageTimeout = std::chrono::seconds(30);
  };

  explicit HostTunnelManagers(Options options);
  ~HostTunnelManagers() override;

  std::vector<TunnelProviderManager> loadAll() override;
  void save(TunnelProviderManager& manager) override;
  void load(TunnelProviderManager& manager) override;
  void remove(const TunnelProviderManager& manager) override;
  std::unique_ptr<StatusSubscription> observeStatus(std::function<void(const std::string& identifier)> changed) override;

  // The host's identifier, version and build, asked with "hello". Throws ProviderError.
  wire::Json hello();

  struct Link;

 private:
  TunnelProviderManager manager(const wire::Configuration& c);
  std::shared_ptr<Link> link_;
};

}  // namespace nv::platform
