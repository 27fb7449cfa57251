// The application's tunnel-provider managers, in place of the platform's: each is a tunnel
// configuration with a provider bundle identifier, a provider configuration and a connection
// to the tunnel host that carries provider messages.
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

// A value of a provider configuration: text, a byte string, a number or a flag.
using ProviderValue = std::variant<std::string, Bytes, int64_t, bool>;
using ProviderConfiguration = std::map<std::string, ProviderValue, std::less<>>;

// A failed provider message send, or managers that cannot be loaded.
class ProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A manager's connection as a tunnel-provider session.
class ProviderSession {
 public:
  virtual ~ProviderSession() = default;
  // Sends one message. Throws ProviderError when the send fails at once; otherwise `reply` is
  // called later, on another thread, with the reply bytes or none when the host sent no data.
  virtual void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) = 0;
};

struct TunnelProviderManager {
  // False for a configuration whose protocol is not a tunnel provider's.
  bool tunnelProvider = true;
  std::optional<std::string> providerBundleIdentifier;
  std::optional<ProviderConfiguration> providerConfiguration;
  // None when the connection is not a tunnel-provider session.
  std::shared_ptr<ProviderSession> connection;
};

class TunnelManagers {
 public:
  virtual ~TunnelManagers() = default;
  // Every manager of the application, in the order the system keeps them. Throws ProviderError.
  virtual std::vector<TunnelProviderManager> loadAll() = 0;
};

}  // namespace nv::platform
