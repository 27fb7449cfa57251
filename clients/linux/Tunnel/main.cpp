// neravel-tunnel: the tunnel host; "--answers" tells (exit status) whether one answers already. It serves the application's tunnel configurations and runs
// one tunnel at a time on a TUN device of its own. Needs CAP_NET_ADMIN.
//
// Settings (the settings file of NERAVEL_CONFIG, else the built-in values):
//   NeravelTunnelSocket      the socket, /run/neravel/tunnel.sock
//   NeravelTunnelState       the state directory, /var/lib/neravel-tunnel
//   NeravelTunnelGroup       when set, only root and this group's members are served
//   NeravelTunnelDNS         "auto" (systemd-resolved when it runs), "resolved" or "file"
//   NeravelTunnelResolvConf  the resolver file, /etc/resolv.conf
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Platform/tunnel/host_server.hpp"
#include "clients/linux/Tunnel/host.hpp"
#include "clients/linux/Tunnel/user_store.hpp"
#include "core/net/crypto.hpp"

#ifndef NV_HOST_VERSION
#define NV_HOST_VERSION "0.0.0"
#endif
#ifndef NV_HOST_BUILD
#define NV_HOST_BUILD "1"
#endif

namespace {

std::optional<gid_t> groupNamed(const std::string& name) {
  std::vector<char> buf(16384);
  group g{};
  group* out = nullptr;
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return out->gr_gid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], nv::tunnel::kUserStoreFlag) == 0) return nv::tunnel::userStoreMain(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--answers") == 0) {
    // Whether a tunnel host answers on the socket: 0 when it does.
    try {
      nv::platform::HostTunnelManagers({.timeout = std::chrono::seconds(2)}).hello();
      return 0;
    } catch (const std::exception&) {
      return 1;
    }
  }
  if (argc > 1) {
    std::fprintf(stderr, "usage: neravel-tunnel [--answers]\n");
    return 2;
  }
  namespace settings = nv::settings;
  // Signals are taken by sigwait below, never by a thread of the engine's.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  nv::tunnel::HostOptions options;
  if (auto s = settings::get("NeravelTunnelState"); s && !s->empty() && s->front() == '/') options.state = *s;
  options.tunnel.resolver = nv::tunnel::resolverOptions();
  options.version = NV_HOST_VERSION;
  options.build = NV_HOST_BUILD;
  if (auto g = settings::get("NeravelTunnelGroup"); g && !g->empty()) {
    options.group = groupNamed(*g);
    if (!options.group) {
      std::fprintf(stderr, "neravel-tunnel: no group %s\n", g->c_str());
      return 1;
    }
  }
  try {
    // A second host would take the first one's socket and undo its tunnel as a leftover.
    try {
      nv::platform::HostTunnelManagers({.timeout = std::chrono::seconds(2)}).hello();
      std::fprintf(stderr, "neravel-tunnel: another tunnel host answers on %s\n", nv::platform::tunnelSocketPath().c_str());
      return 1;
    } catch (const nv::platform::ProviderError&) {
    }
    ::umask(077);
    nv::tunnel::Host host(options);
    // Everybody may connect; each request is then bound to its peer.
    nv::platform::HostServer server(nv::platform::tunnelSocketPath(), host, 0666, 0755, {});
    std::printf("neravel-tunnel %s listening on %s\n", NV_HOST_VERSION, server.path().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    host.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "neravel-tunnel: %s\n", e.what());
    return 1;
  }
  return 0;
}
