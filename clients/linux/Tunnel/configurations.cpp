/*
 * Keeps users' tunnel configurations in memory, backed by one JSON file per user. The public calls
 * on configurations take the mutex, get the user's list through loaded(), which reads the file on
 * first use, and work on that list. Changes go to the cached list first and then to disk through
 * persist(), which drops the cached list if the write fails.
 */
#include "clients/linux/Tunnel/configurations.hpp"

#include "clients/linux/Platform/settings/directories.hpp"
#include "clients/linux/Shared/common/uuid.hpp"
#include "clients/linux/Tunnel/files.hpp"

namespace nv::tunnel {
namespace fs = std::filesystem;
using platform::wire::Configuration;
using platform::wire::Json;

fs::path ConfigurationStore::userDir(uid_t uid) {
  auto d = dir_ / std::to_string(uid);
  settings::makeDirectories(d, 0700);
  return d;
}

// The caller holds mu_. The reference points into users_ and ends when persist() erases the entry.
// A missing file gives an empty list.
std::vector<Configuration>& ConfigurationStore::loaded(uid_t uid) {
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  std::vector<Configuration> list;
  try {
    // The limit is 32 * 65536 + 4096 = 2101248 bytes.
    auto text = readSmallFile(dir_ / std::to_string(uid) / "configurations.json", perUser * configurationBytes + 4096);
    if (text) {
      auto j = Json::parse(*text);
      for (const auto& c : j) {
        auto conf = platform::wire::decodeConfiguration(c);
        conf.status = platform::VPNStatus::disconnected;
        list.push_back(std::move(conf));
      }
    }
  } catch (...) {
    // Refusing matters: an empty list in place of an unreadable one would overwrite the file at
    // the next save. Nothing is cached, so the next call reads again.
    throw Refusal("the tunnel configurations cannot be read");
  }
  return users_[uid] = std::move(list);
}

// The caller holds mu_ and has called loaded(); otherwise users_[uid] would create an empty list
// and write that.
void ConfigurationStore::persist(uid_t uid) {
  Json j = Json::array();
  for (const auto& c : users_[uid]) {
    auto e = platform::wire::encode(c);
    e.erase("status");
    j.push_back(e);
  }
  try {
    writeAtomically(userDir(uid) / "configurations.json", j.dump());
  } catch (...) {
    users_.erase(uid);  // read again from what is on disk
    throw Refusal("the tunnel configuration cannot be written");
  }
}

std::vector<Configuration> ConfigurationStore::list(uid_t uid) {
  std::lock_guard lk(mu_);
  return loaded(uid);
}

std::optional<Configuration> ConfigurationStore::find(uid_t uid, const std::string& id) {
  std::lock_guard lk(mu_);
  for (const auto& c : loaded(uid))
    if (c.id == id) return c;
  return std::nullopt;
}

Configuration ConfigurationStore::save(uid_t uid, Configuration c) {
  if (platform::wire::serialize(platform::wire::encode(c)).size() > configurationBytes)
    throw Refusal("the tunnel configuration is too large");
  std::lock_guard lk(mu_);
  auto& list = loaded(uid);
  c.status = platform::VPNStatus::disconnected;
  if (c.id.empty()) {
    // The limit applies to new entries, so a user with 32 can still replace one.
    if (list.size() >= perUser) throw Refusal("too many tunnel configurations");
    c.id = app::UUID::random().lower();
    list.push_back(c);
  } else {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.id == c.id; });
    if (it == list.end()) throw Refusal("no such tunnel configuration");
    *it = c;
  }
  persist(uid);
  return c;
}

bool ConfigurationStore::remove(uid_t uid, const std::string& id) {
  std::lock_guard lk(mu_);
  auto& list = loaded(uid);
  auto n = std::erase_if(list, [&](const auto& x) { return x.id == id; });
  // Nothing changed, so the file is not rewritten.
  if (n == 0) return false;
  persist(uid);
  return true;
}

}  // namespace nv::tunnel
