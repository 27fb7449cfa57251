// The application's tunnel configurations and their connections, in place of the platform's
// tunnel-provider managers: each configuration has a provider bundle identifier, a server
// address, a provider configuration, a description and an enabled flag, and once saved a
// connection to the tunnel host with its status, start with options, stop, provider messages
// and the last disconnect error.
//
// Every operation is synchronous and may block on the tunnel host's socket for a few seconds:
// the controller calls them off its main thread, except status(), which reads a cached value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace nv::platform {

using Bytes = std::vector<uint8_t>;

// A value of a provider configuration or of the start options: text, a byte string, an integer
// or a flag.
using ProviderValue = std::variant<std::string, Bytes, int64_t, bool>;
using ProviderConfiguration = std::map<std::string, ProviderValue, std::less<>>;
using StartOptions = ProviderConfiguration;

// A failed operation: the tunnel host is not reachable, refused the request or answered
// something unreadable.
class ProviderError : public std::runtime_error {
 public:
  // What went wrong, for callers that act on it: forbidden is the socket's refusal of this
  // user, policy the host's.
  enum class Reason { unreachable, forbidden, policy, refused, unreadable };
  explicit ProviderError(const std::string& what, Reason reason = Reason::refused)
      : std::runtime_error(what), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// The connection status values of the platform's VPN connections.
enum class VPNStatus : int { invalid = 0, disconnected = 1, connecting = 2, connected = 3, reasserting = 4, disconnecting = 5 };

// Why the tunnel last ended other than by a stop: a domain, a case word within it and the text.
struct DisconnectError {
  std::string domain;
  std::string code;
  std::string message;
  bool operator==(const DisconnectError&) const = default;
};

// A connection as a tunnel-provider session: provider messages only.
class ProviderSession {
 public:
  virtual ~ProviderSession() = default;
  // Sends one message. Throws ProviderError when the send fails at once; otherwise `reply` is
  // called later, on another thread, with the reply bytes or none when the host sent no data.
  virtual void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) = 0;
};

// A saved configuration's connection.
class TunnelConnection : public ProviderSession {
 public:
  // The last known status, without waiting.
  virtual VPNStatus status() = 0;
  // Asks the host to start the tunnel with the options and returns once it took the request;
  // the tunnel then comes up, or ends with a last disconnect error. Throws ProviderError.
  virtual void startTunnel(const StartOptions& options) = 0;
  // Asks the host to stop the tunnel; nothing happens when it is not running. Throws ProviderError.
  virtual void stopTunnel() = 0;
  // Calls back once, on another thread, with the error with which the tunnel last ended, or none.
  virtual void fetchLastDisconnectError(std::function<void(std::optional<DisconnectError>)> done) = 0;
};

struct TunnelProviderManager {
  // The host's name for a saved configuration; none until the first save.
  std::optional<std::string> identifier;
  // False for a configuration whose protocol is not a tunnel provider's.
  bool tunnelProvider = true;
  std::optional<std::string> providerBundleIdentifier;
  std::optional<std::string> serverAddress;
  std::optional<ProviderConfiguration> providerConfiguration;
  std::string localizedDescription;
  bool enabled = false;
  // None before the first save; also none when the connection is not a tunnel-provider session.
  std::shared_ptr<TunnelConnection> connection;
};

// Ends a status subscription when it goes.
class StatusSubscription {
 public:
  virtual ~StatusSubscription() = default;
};

class TunnelManagers {
 public:
  virtual ~TunnelManagers() = default;
  // Every configuration of this user, in the order the host keeps them. Throws ProviderError.
  virtual std::vector<TunnelProviderManager> loadAll() = 0;
  // Writes the configuration; a new one gets its identifier and connection. Throws ProviderError.
  virtual void save(TunnelProviderManager& manager) = 0;
  // Reads the saved configuration again into manager. Throws ProviderError.
  virtual void load(TunnelProviderManager& manager) = 0;
  // Removes the configuration, stopping its tunnel; an unknown one is no error. Throws ProviderError.
  virtual void remove(const TunnelProviderManager& manager) = 0;
  // Calls back, on another thread, with the identifier of every configuration whose status
  // changed, until the subscription goes.
  virtual std::unique_ptr<StatusSubscription> observeStatus(std::function<void(const std::string& identifier)> changed) = 0;
};

}  // namespace nv::platform
