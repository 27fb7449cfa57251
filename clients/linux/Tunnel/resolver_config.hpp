// The system's resolver while the tunnel is up: the engine's virtual resolver addresses. With
// systemd-resolved running, they become the TUN link's DNS servers with the routing domain "~."
// (resolvectl, in a process of its own); the link takes them along when it goes. Otherwise
// resolv.conf is rewritten in place (its inode, and any bind mount or link onto it, stay) and
// its earlier bytes come back at the end, unless something else rewrote it meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nv::tunnel {

using Bytes = std::vector<uint8_t>;

struct ResolverChange {
  enum class Mode { none, resolved, file };
  Mode mode = Mode::none;
  std::string link;  // resolved
  std::string path;  // file
  Bytes original;    // file: the bytes before
  Bytes written;     // file: ours
};

struct ResolverOptions {
  enum class Mode { automatic, resolved, file };
  Mode mode = Mode::automatic;
  std::string resolvConf = "/etc/resolv.conf";
  std::string resolvectl = "resolvectl";
};

// The setting "NeravelTunnelDNS" ("resolved", "file" or "auto") and "NeravelTunnelResolvConf".
ResolverOptions resolverOptions();
// True when systemd-resolved answers on this system.
bool resolvedRuns();

// What applying would change, without changing anything yet (the file's bytes are read), so
// that it can be recorded first. Throws std::system_error.
ResolverChange planResolver(const ResolverOptions& options, const std::string& link,
                            const std::vector<std::string>& servers);
// Throws std::system_error (file) or std::runtime_error (resolvectl failed).
void applyResolver(const ResolverChange& change, const ResolverOptions& options, const std::vector<std::string>& servers);
// Never throws; false when the file no longer held what was written (it is then left alone).
bool restoreResolver(const ResolverChange& change, const ResolverOptions& options);

}  // namespace nv::tunnel
