// The application's puller of the tunnel host's journal: finds this user's tunnel configuration,
// asks the tunnel host for its lines page by page, stores each page and acknowledges it in the
// next request, until a page comes back empty. Concurrent sync() calls share one pull.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"

namespace nv::journal {

class DirectJournalClient {
 public:
  // The largest reply read.
  static constexpr size_t replyLimit = 98'304;

  struct Options {
    std::shared_ptr<platform::TunnelManagers> managers;
    std::shared_ptr<app::ProfileStore> store;
    // The tunnel host's provider bundle identifier.
    std::string providerIdentifier = std::string(app::ProfileStore::kBundle) + ".PacketTunnel";
    // How long each message's answer is awaited.
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
  };

  explicit DirectJournalClient(Options options);

  // The process's one puller, over the configurations file and the secret store of the settings.
  static DirectJournalClient& shared();

  // Blocks until the pull has ended; never call it on the journal queue or the UI thread. True
  // when everything the host held for this owner is stored or there was nothing to pull from;
  // false after a failure, which has been recorded as one "ui_diagnostics" event.
  bool sync();

 private:
  bool pull();
  std::optional<Bytes> message(const Bytes& request, platform::ProviderSession& session);

  Options options_;
  std::mutex mu_;
  std::optional<std::shared_future<bool>> syncing_;
};

}  // namespace nv::journal
