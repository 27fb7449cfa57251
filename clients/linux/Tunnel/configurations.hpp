// Each user's tunnel configurations, one file per user in the host's state directory
// (users/<uid>/configurations.json, root's alone), replaced whole on every change.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "clients/linux/Platform/tunnel/wire.hpp"

namespace nv::tunnel {

// A request the host turns down, with the reason the client sees.
class Refusal : public std::runtime_error {
 public:
  explicit Refusal(const std::string& what, platform::ProviderError::Reason r = platform::ProviderError::Reason::refused)
      : std::runtime_error(what), reason(r) {}
  platform::ProviderError::Reason reason;
};

class ConfigurationStore {
 public:
  static constexpr size_t perUser = 32;
  static constexpr size_t configurationBytes = 64 << 10;

  explicit ConfigurationStore(std::filesystem::path usersDir) : dir_(std::move(usersDir)) {}

  // In the order they were first saved. Throws Refusal when the user's file cannot be read.
  std::vector<platform::wire::Configuration> list(uid_t uid);
  std::optional<platform::wire::Configuration> find(uid_t uid, const std::string& id);
  // A configuration without an id gets a new one; one with an id must exist. Throws Refusal.
  platform::wire::Configuration save(uid_t uid, platform::wire::Configuration c);
  // False when there was none. Throws Refusal.
  bool remove(uid_t uid, const std::string& id);
  // The user's own directory (made on first use), for the engine's state.
  std::filesystem::path userDir(uid_t uid);

 private:
  std::vector<platform::wire::Configuration>& loaded(uid_t uid);
  void persist(uid_t uid);

  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<uid_t, std::vector<platform::wire::Configuration>> users_;
};

}  // namespace nv::tunnel
