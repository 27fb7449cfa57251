// The secret store in place of the platform keychain: generic items by access group, service
// and account, reached through four primitives whose outcomes are statuses, as the keychain's
// are. The caller decides what a status means; nothing here throws for a missing or existing item.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace nv::platform {

using Bytes = std::vector<uint8_t>;

enum class SecretStatus {
  success,
  notFound,   // no item matches
  duplicate,  // add: the item exists already
  failure,    // anything else: the store cannot be used
};

enum class SecretPrimitive { read, add, update, remove };

// The base query of every primitive. An account of none matches every item of the service; only
// remove accepts that.
struct SecretQuery {
  std::string group;
  std::string service;
  std::optional<std::string> account;
};

// success carries data, or none for an item that holds no data.
struct SecretRead {
  SecretStatus status = SecretStatus::failure;
  std::optional<Bytes> data;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretRead read(const SecretQuery& query) = 0;
  // duplicate when the item exists; it is then left as it is.
  virtual SecretStatus add(const SecretQuery& query, const Bytes& data) = 0;
  // Replaces the data of an existing item; notFound when there is none.
  virtual SecretStatus update(const SecretQuery& query, const Bytes& data) = 0;
  // notFound when nothing matched.
  virtual SecretStatus remove(const SecretQuery& query) = 0;
};

// The real store: one directory (0700) per access group under a root that belongs to the
// effective user alone, one file (0600) per item, names hex-encoded so no account text can name
// another path. Adds are exclusive (link(2) of a synced temporary file), updates replace by
// rename, so a reader sees whole old or whole new bytes; a lock file per group orders writers
// across store objects and processes.
class FileSecretStore final : public SecretStore {
 public:
  // The effective user's store, <home>/.local/share/neravel/secrets with home from $HOME; refused
  // (every primitive fails) when HOME is unset or not an absolute path.
  FileSecretStore();
  // Exactly this absolute root; no step from "/" may be a symbolic link.
  explicit FileSecretStore(std::string root);
  // A given user's store below that user's home; no step below home may be a symbolic link.
  static FileSecretStore forHome(const std::string& home);

  SecretRead read(const SecretQuery& query) override;
  SecretStatus add(const SecretQuery& query, const Bytes& data) override;
  SecretStatus update(const SecretQuery& query, const Bytes& data) override;
  SecretStatus remove(const SecretQuery& query) override;

  // The root's path; empty when the store is refused from the start.
  const std::string& root() const { return path_; }

 private:
  FileSecretStore(std::string trusted, std::string below);
  // Opened without following symbolic links below trusted_; -1 when absent (and not created) or refused.
  int openRoot(bool create) const;

  std::string trusted_;  // taken as it is: "/" or the user's home
  std::string below_;    // relative steps under it
  std::string path_;
};

// The fake that tests drive: items in memory, and outcomes scripted per primitive. A scripted
// outcome is returned by the next call of its primitive without touching the items.
class MemorySecretStore final : public SecretStore {
 public:
  SecretRead read(const SecretQuery& query) override;
  SecretStatus add(const SecretQuery& query, const Bytes& data) override;
  SecretStatus update(const SecretQuery& query, const Bytes& data) override;
  SecretStatus remove(const SecretQuery& query) override;

  void script(SecretPrimitive primitive, SecretStatus status, std::optional<Bytes> data = std::nullopt);
  // Runs once before the next call of the primitive: another writer at that moment.
  void before(SecretPrimitive primitive, std::function<void(MemorySecretStore&)> action);
  // Every primitive fails while set.
  std::atomic<bool> failing{false};
  // The primitives called so far, in order.
  std::vector<SecretPrimitive> calls() const;
  // What is stored, without going through a primitive.
  std::optional<Bytes> peek(const std::string& group, const std::string& service, const std::string& account) const;
  void put(const std::string& group, const std::string& service, const std::string& account, Bytes data);

 private:
  std::optional<SecretRead> scripted(SecretPrimitive primitive, std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, Bytes> items_;
  std::map<SecretPrimitive, std::deque<SecretRead>> script_;
  std::map<SecretPrimitive, std::deque<std::function<void(MemorySecretStore&)>>> before_;
  std::vector<SecretPrimitive> calls_;
};

}  // namespace nv::platform
