// Provider messages over the tunnel host's Unix socket, and the application's tunnel
// configurations as a file.
//
// Framing: each side writes one frame, a 4-byte big-endian length and then that many bytes.
// The application connects, writes its message and reads one frame back; a reply of length 0
// means "no data". A frame longer than 1 MiB is refused and the connection closed. The host
// accepts only peers of its own user id; the application talks only to a host of its own user
// id or root's.
//
// Tunnel configurations: "tunnels.json" in the application's config directory (beside the
// settings file), written by the application. A JSON array, one object per configuration in
// the system's order:
//   {"providerBundleIdentifier": "app.neravel.vpn.PacketTunnel",
//    "providerConfiguration": {"neravel.key-id.v1": {"base64": "<padded standard Base64>"}},
//    "socket": "/run/user/1000/neravel/tunnel.sock"}
// Every member is optional. Configuration values are texts, integers, flags, or byte strings
// written as an object with the one member "base64". Without "socket" the tunnel host's
// socket setting is used. A missing file means no configurations.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "clients/linux/Platform/tunnel/provider.hpp"

namespace nv::platform {

constexpr size_t frameLimit = 1 << 20;

// The setting "NeravelTunnelSocket", else $XDG_RUNTIME_DIR/neravel/tunnel.sock; none when
// neither gives an absolute path.
std::optional<std::filesystem::path> tunnelSocketPath();

class UnixProviderSession final : public ProviderSession {
 public:
  // readLimit bounds how long a reply is waited for before the reply callback gets no data.
  explicit UnixProviderSession(std::filesystem::path socket,
                               std::chrono::milliseconds readLimit = std::chrono::seconds(30));
  // Connects and writes the message on the caller's thread (a failure throws ProviderError),
  // then reads the reply on a thread of its own.
  void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) override;

 private:
  std::filesystem::path socket_;
  std::chrono::milliseconds readLimit_;
};

// The tunnel host's side: listens on the socket and hands every message to the handler, which
// returns false for a message it does not know (answered with no data) or calls the reply
// exactly once, at once or later from any thread.
class ProviderMessageServer {
 public:
  using Handler = std::function<bool(const Bytes& message, std::function<void(std::optional<Bytes>)> reply)>;

  // Makes the socket's directory (0700) when missing, replaces a stale socket, and binds the
  // socket with mode 0600. Throws std::system_error.
  ProviderMessageServer(std::filesystem::path path, Handler handler);
  // Stops accepting, waits for messages being read, and removes the socket.
  ~ProviderMessageServer();
  ProviderMessageServer(const ProviderMessageServer&) = delete;
  ProviderMessageServer& operator=(const ProviderMessageServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Shared;
  void acceptLoop();

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

class FileTunnelManagers final : public TunnelManagers {
 public:
  explicit FileTunnelManagers(std::filesystem::path file = defaultFile());
  // "tunnels.json" in the directory of the settings file; empty when there is none.
  static std::filesystem::path defaultFile();

  // Throws ProviderError for a file that cannot be read or is not of the shape above.
  std::vector<TunnelProviderManager> loadAll() override;

 private:
  std::filesystem::path file_;
};

}  // namespace nv::platform
