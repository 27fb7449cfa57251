// The secret store in place of the platform keychain: generic items by access group, service
// and account. The real store keeps each item in a file of mode 0600 in a directory per access
// group; names are hex-encoded, so no account text can reach outside its folder.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace nv::platform {

using Bytes = std::vector<uint8_t>;

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<Bytes> read(const std::string& group, const std::string& service, const std::string& account) = 0;
  // Adds the item; false when it exists already.
  virtual bool add(const std::string& group, const std::string& service, const std::string& account, const Bytes& data) = 0;
  // Replaces the item's data; false when there is no such item.
  virtual bool update(const std::string& group, const std::string& service, const std::string& account, const Bytes& data) = 0;
  // False when there was no such item.
  virtual bool remove(const std::string& group, const std::string& service, const std::string& account) = 0;
  virtual void removeAll(const std::string& group, const std::string& service) = 0;
};

class FileSecretStore final : public SecretStore {
 public:
  // root: $NERAVEL_SECRETS, else $XDG_DATA_HOME/neravel/secrets, else ~/.local/share/neravel/secrets.
  explicit FileSecretStore(std::string root = defaultRoot());
  static std::string defaultRoot();

  std::optional<Bytes> read(const std::string& group, const std::string& service, const std::string& account) override;
  bool add(const std::string& group, const std::string& service, const std::string& account, const Bytes& data) override;
  bool update(const std::string& group, const std::string& service, const std::string& account, const Bytes& data) override;
  bool remove(const std::string& group, const std::string& service, const std::string& account) override;
  void removeAll(const std::string& group, const std::string& service) override;

 private:
  std::string dir(const std::string& group, const std::string& service, bool create);
  std::string root_;
  std::mutex mu_;
};

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<Bytes> read(const std::string& g, const std::string& s, const std::string& a) override;
  bool add(const std::string& g, const std::string& s, const std::string& a, const Bytes& d) override;
  bool update(const std::string& g, const std::string& s, const std::string& a, const Bytes& d) override;
  bool remove(const std::string& g, const std::string& s, const std::string& a) override;
  void removeAll(const std::string& g, const std::string& s) override;
  // Tests make every later operation fail.
  bool failing = false;

 private:
  void fail();
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, Bytes> items_;
};

}  // namespace nv::platform
