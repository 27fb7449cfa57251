// The application's one controller: it owns every published state the window shows and every
// account, catalogue, profile, selection and tunnel operation. It lives on the Qt main thread
// (the thread of the QCoreApplication, which is also the task layer's loop thread); long work
// runs in tasks that come back to that thread before they touch a field.
//
// The stored fields below are declared in the order of their meaning, with their initial values.
// Published fields are Observed<T> with a Qt property and a change signal each: every assignment
// publishes, also one of an equal value, and the observers of a few fields run after it.
//
// Operations are grouped by area, each area in its own source file (named at the group). A
// declared operation without a definition is one whose work has not been built yet: define it
// in its area's file. A member coroutine that suspends takes `auto self = shared_from_this();`
// in its first line; callbacks from other threads hold the controller weakly and come back
// through onMain().
#pragma once

#include <QObject>
#include <QVariant>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clients/linux/App/account/account_api.hpp"
#include "clients/linux/App/account/records.hpp"
#include "clients/linux/App/account/session.hpp"
#include "clients/linux/App/account/vault.hpp"
#include "clients/linux/App/activation/system_extension_activation.hpp"
#include "clients/linux/App/controller/account_replies.hpp"
#include "clients/linux/App/controller/values/vpn_phase.hpp"
#include "clients/linux/App/selection/automatic_selection.hpp"
#include "clients/linux/App/tasks/tasks.hpp"
#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Shared/journal/sanitiser.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"

namespace nv::app {

// A field whose every assignment runs didSet afterwards, also when the value is the same.
template <class T>
class Observed {
 public:
  explicit Observed(T initial = T()) : value_(std::move(initial)) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  Observed& operator=(T value) {
    value_ = std::move(value);
    if (didSet) didSet();
    return *this;
  }
  const T& operator()() const { return value_; }
  const T* operator->() const { return &value_; }

  std::function<void()> didSet;

 private:
  T value_;
};

class VPNController final : public QObject, public std::enable_shared_from_this<VPNController> {
  Q_OBJECT
  Q_PROPERTY(QVariant profile READ profileValue NOTIFY profileChanged)
  Q_PROPERTY(QVariant phase READ phaseValue NOTIFY phaseChanged)
  Q_PROPERTY(QVariant transport READ transportValue NOTIFY transportChanged)
  Q_PROPERTY(QVariant ping READ pingValue NOTIFY pingChanged)
  Q_PROPERTY(QVariant failure READ failureValue NOTIFY failureChanged)
  Q_PROPERTY(QVariant busy READ busyValue NOTIFY busyChanged)
  Q_PROPERTY(QVariant session READ sessionValue NOTIFY sessionChanged)
  Q_PROPERTY(QVariant account READ accountValue NOTIFY accountChanged)
  Q_PROPERTY(QVariant servers READ serversValue NOTIFY serversChanged)
  Q_PROPERTY(QVariant accountMessage READ accountMessageValue NOTIFY accountMessageChanged)
  Q_PROPERTY(QVariant catalogWarning READ catalogWarningValue NOTIFY catalogWarningChanged)
  Q_PROPERTY(QVariant hasManual READ hasManualValue NOTIFY hasManualChanged)
  Q_PROPERTY(QVariant resolvedServerID READ resolvedServerIDValue NOTIFY resolvedServerIDChanged)
  Q_PROPERTY(QVariant selectionProgress READ selectionProgressValue NOTIFY selectionProgressChanged)
  Q_PROPERTY(QVariant automaticFailure READ automaticFailureValue NOTIFY automaticFailureChanged)
  Q_PROPERTY(QVariant awaitingExtensionApproval READ awaitingExtensionApprovalValue
                 NOTIFY awaitingExtensionApprovalChanged)

 public:
  using MakeSelection = std::function<std::shared_ptr<AutomaticSelection>()>;
  using Journal = std::function<void(std::string event, journal::Fields fields)>;
  using Instant = tasks::Clock::Instant;

  // The key of a shared paid-profile download: a download requested after a new account or
  // reply generation never joins one started before it.
  struct DownloadID {
    std::string scope;
    UUID accountGeneration;
    UUID replyGeneration;
    bool operator==(const DownloadID&) const = default;
    struct Hash {
      size_t operator()(const DownloadID& id) const noexcept;
    };
  };

  struct ProfileWarmup {
    int64_t ticket = 0;
    tasks::Task<void> task;
  };

  // Every clock the controller reads, so tests can step time at will.
  struct Clocks {
    // Wall-clock time: when the next account refresh is due.
    std::function<SystemTime()> wall;
    // Seconds of its instants are the system uptime of the status timing.
    std::shared_ptr<tasks::Clock> uptime;
    // Instants of the automatic preparation's timings.
    std::shared_ptr<tasks::Clock> continuous;
    // Schedules the one-second heartbeat.
    std::shared_ptr<tasks::Clock> heartbeat;
  };

  // What the controller is made with: the account client, the vault and the factory of
  // automatic races, then the device's own parts in place of the platform's frameworks. Members
  // left empty get the device's defaults.
  struct Dependencies {
    std::shared_ptr<AccountAPI> api;          // AccountAPI::live()
    std::shared_ptr<AccountVault> vault;      // a DeviceAccountVault over `store`
    MakeSelection makeSelection;              // AutomaticSelection::make()
    std::shared_ptr<platform::TunnelManagers> managers;  // the tunnel host's socket
    std::shared_ptr<ProfileStore> store;      // device key and journal owner token
    SystemExtensionActivation::Submit submit;  // the tunnel host's activator
    Clocks clocks;                            // the system's
    Journal journal;                          // DiagnosticJournal::record
    // Pulls the tunnel host's journal lines into the application's journal, blocking; its
    // result is not looked at. The device's puller, or one over the `managers` given.
    std::function<bool()> journalSync;
    // The application's identifier (the setting "NeravelBundleIdentifier" unless given); none
    // or empty stands for the built-in one.
    std::optional<std::string> bundleIdentifier;
  };

  // Made once per process by the application entry; tests make their own. The status
  // subscription and the heartbeat start here.
  static std::shared_ptr<VPNController> make(Dependencies dependencies = {});
  ~VPNController() override;

  // ---- Stored state, in declaration order --------------------------------------------------
  Observed<std::optional<SavedProfile>> profile{std::nullopt};           // 1
  Observed<VPNPhase> phase{VPNPhase::disconnected};                      // 2, observer
  Observed<std::optional<std::string>> transport{std::nullopt};          // 3
  Observed<std::optional<TunnelPing>> ping{std::nullopt};                // 4
  Observed<std::optional<std::string>> failure{std::nullopt};            // 5
  Observed<bool> busy{false};                                            // 6
  Observed<std::optional<AccountSession>> session{std::nullopt};         // 7
  Observed<std::optional<SiteAccount>> account{std::nullopt};            // 8
  Observed<std::vector<PaidServer>> servers{{}};                         // 9
  Observed<std::optional<std::string>> accountMessage{std::nullopt};     // 10
  Observed<std::optional<CatalogWarning>> catalogWarning{std::nullopt};  // 11
  Observed<bool> hasManual{false};                                       // 12
  std::optional<int64_t> catalogTicket;                                  // 13: 0 = from the session's cache
  std::optional<SystemTime> nextAccountRefresh;                          // 14
  bool sceneActive = false;                                              // 15
  std::optional<std::string> selectedScope;                              // 16
  Observed<std::optional<UUID>> resolvedServerID{std::nullopt};          // 17
  Observed<std::optional<std::string>> selectionProgress{std::nullopt};  // 18
  Observed<bool> automaticFailure{false};                                // 19
  MakeSelection makeSelection;                                           // 20
  std::shared_ptr<AutomaticSelection> selection;                         // 21
  tasks::Task<void> connectionTask;                                      // 22: none when empty
  std::optional<UUID> attemptID;                                         // 23
  std::optional<UUID> resolvingID;                                       // 24
  bool recoveryInProgress = false;                                       // 25
  std::optional<UUID> retryRequestID;                                    // 26
  std::optional<tasks::EventStream> preparationUpdates;                  // 27
  Observed<tasks::Task<void>> automaticWarmup{tasks::Task<void>()};      // 28, observer
  int64_t profileRevision = 0;                                           // 29
  bool loadedSession = false;                                            // 30
  Observed<tasks::Task<void>> refreshTask{tasks::Task<void>()};          // 31, observer
  Observed<std::optional<ProfileWarmup>> profileWarmup{std::nullopt};    // 32, observer
  std::unordered_map<DownloadID, tasks::Task<void>, DownloadID::Hash> downloads;  // 33
  AccountReplies replies;                                                // 34
  UUID generation = UUID::random();                                      // 35
  bool recoveryUsed = false;                                             // 36
  std::shared_ptr<AccountAPI> api;                                       // 37
  std::shared_ptr<AccountVault> vault;                                   // 38
  std::optional<platform::TunnelProviderManager> manager;                // 39
  std::unique_ptr<platform::StatusSubscription> statusNotice;            // 40
  std::unique_ptr<tasks::Clock::Alarm> heartbeat;                        // 41
  std::optional<UUID> pendingStatusID;                                   // 42
  double pendingSince = 0;                                               // 43: uptime seconds
  double lastStatusAt = 0;                                               // 44: uptime seconds
  std::optional<platform::VPNStatus> lastSystemStatus;                   // 45
  bool requestedStop = false;                                            // 46
  std::shared_ptr<SystemExtensionActivation> activation;                 // 47
  std::optional<Bytes> directKey;                                        // 48
  Observed<bool> awaitingExtensionApproval{false};                       // 49

  // The device's parts (not state of the controller's own).
  std::shared_ptr<platform::TunnelManagers> managers;
  std::shared_ptr<ProfileStore> store;
  Clocks clocks;
  Journal journal;
  std::optional<std::string> bundleIdentifier;
  std::function<bool()> journalSync;

  // ---- Computed members (vpn_controller.cpp) ----------------------------------------------
  bool canCancelConnection() const;
  bool automatic() const;
  std::optional<UUID> targetID() const;
  std::optional<std::string> targetScope() const;
  std::optional<PaidServer> selectedServer() const;
  bool canConnect() const;
  // The system uptime in seconds, from the uptime clock.
  double uptime() const;

  // ---- Extension approval commands (vpn_controller.cpp) -----------------------------------
  void cancelExtensionApproval();
  void reopenExtensionSettings();

  // ---- Start-up, heartbeat and status sync (status_sync.cpp) ------------------------------
  // One heartbeat tick.
  void tick();
  // The tunnel host reported a status change of the configuration with this identifier.
  void statusNotification(const std::string& identifier);
  void syncStatus();

  // ---- The host's status: polling and applying it (provider_status.cpp) -------------------
  void fetchProviderState(const std::shared_ptr<platform::TunnelConnection>& connection);
  // The reply to the status request `id`, back on the main thread.
  void providerReply(const UUID& id, const std::shared_ptr<platform::TunnelConnection>& connection,
                     const std::optional<Bytes>& reply);
  void applyProviderStatus(const TunnelStatus& status);
  // The last disconnect error's handler, back on the main thread.
  void lastDisconnectError(const std::shared_ptr<platform::TunnelConnection>& connection,
                           const std::optional<platform::DisconnectError>& error);

  // ---- Account: refresh, sign-in, restore, balance, subscription, sign-out (account.cpp) ----
  tasks::Async<void> refresh();
  void setSceneActive(bool active);
  // The heartbeat's hourly due-refresh check.
  void checkDueRefresh();
  tasks::Async<AccountChallenge> requestCode(std::string identity, bool telegram);
  tasks::Async<void> signIn(AccountChallenge challenge, std::string code);
  void restoreLocalSession();
  void loadSelectedProfile();
  tasks::Async<void> refreshBalance();
  void accept(const SiteAccount& account);
  tasks::Async<UUID> refreshSubscription();
  void denySubscription();
  tasks::Async<std::string> payment(int64_t amount);
  void signOut(bool remote);

  // ---- Guards and automatic reset (guards.cpp) ---------------------------------------------
  void requireEditable() const;
  void ensureLocalAccess() const;
  void clearSelectionError();
  void resetAutomatic();
  void stopForAccount();

  // ---- Catalogue and paid profiles (catalogue.cpp) -----------------------------------------
  tasks::Async<void> refreshCatalogue(std::optional<UUID> skipping, bool warmInBackground, bool preload);
  tasks::Async<void> acquirePaid(UUID server, UUID subscription, bool replacing);
  tasks::Async<void> downloadPaid(UUID server, UUID subscription, DownloadID id,
                                  std::shared_ptr<AccountReplies::Ticket> ticket);
  tasks::Async<void> warmProfiles(std::vector<PaidServer> servers, UUID subscription, UUID current, int64_t ticket);
  tasks::Async<void> warmAutomaticProfiles(std::vector<PaidServer> servers, UUID subscription, UUID current);

  // ---- Selection and connect (connect.cpp) -------------------------------------------------
  void acknowledgeCatalogWarning();
  void selectAutomatic();
  tasks::Async<void> selectServer(UUID id);
  void selectManual();
  void beginManualSelection();
  tasks::Async<void> refreshSelectedProfile();
  tasks::Async<void> connect();
  void cancelConnection();
  tasks::Async<void> prepareConnection(bool refreshProfile);
  tasks::Async<void> prepareAutomatic();

  // ---- Race candidates and the adopted server (automatic.cpp) -----------------------------
  std::vector<AutomaticCandidate> candidates(const std::vector<PaidServer>& servers, const AccountSession& signedIn,
                                             UUID subscription);
  void resolve(const AutomaticCandidate& candidate);

  // ---- Automatic preparation callbacks (preparation_callbacks.cpp) ------------------------
  // The catalogue by server identifier, entries in catalogue order.
  static std::map<UUID, std::vector<PaidServer>> groupByID(const std::vector<PaidServer>& servers);
  // The servers that may race: eligible ones whose identifier the catalogue lists once, in
  // catalogue order (eligibility is asked of every server).
  static std::vector<PaidServer> raceable(const std::vector<PaidServer>& servers);
  // Whether the warm-up is to download a server's profile: not for a server whose key was
  // rejected, nor when one is stored; a vault error counts as none stored.
  std::function<bool(const PaidServer&)> needsProfile(AccountSession signedIn, UUID subscription);
  // Asked by the waiting race: hands it the candidates of profiles stored since *lastSeen
  // (which it advances), and answers whether a warm-up may still store more. Main thread.
  std::function<bool()> moreProfiles(std::shared_ptr<int64_t> lastSeen, std::vector<PaidServer> eligible,
                                     AccountSession signedIn, UUID subscription,
                                     std::shared_ptr<AutomaticSelection> race);

  // ---- Tunnel start (tunnel_start.cpp) and stop (disconnect.cpp) ---------------------------
  tasks::Async<void> startAuthorizedTunnel();
  tasks::Async<void> disconnect();

  // ---- Start options (tunnel_options.cpp) --------------------------------------------------
  std::string providerID() const;
  platform::StartOptions tunnelOptions(const SavedProfile& profile);
  // The activation's onApproval of a tunnel start: holds the controller weakly, runs on the
  // main thread.
  std::function<void()> extensionApproval();

  // ---- Reserve switch (reserve_switch.cpp) -------------------------------------------------
  // True when a retry message went to the host or reserves may still come. The message is
  // sent from the host-call worker: a send that fails there ends the attempt as a false would.
  bool retryAutomatic(UUID requestID);
  void failAutomatic(std::string message);
  // The host's answer to the retry message for requestID, back on the main thread.
  void retryReply(const UUID& requestID, const std::shared_ptr<platform::TunnelConnection>& connection,
                  const std::shared_ptr<AutomaticSelection>& race, const std::optional<Bytes>& reply);

  // ---- Rejected-key recovery (recovery.cpp) ------------------------------------------------
  tasks::Async<void> recoverRejectedKey();
  void discardRejected(const std::string& scope, UUID server, const SavedProfile& previous);
  tasks::Async<void> renewRejectedProfile(std::string scope, UUID server, SavedProfile previous);

  // ---- Manual import, save and removal (import.cpp) ----------------------------------------
  ImportDraft beginImport(const Bytes& data);
  tasks::Async<void> save(ImportDraft draft, std::string dns, std::optional<Bytes> pem, std::string dialAddress);
  tasks::Async<void> remove();
  tasks::Async<void> removeDirectConfigurations();

  // ---- Shared helpers (vpn_controller.cpp) -------------------------------------------------
  // Runs fn on the main thread after what is queued there; from any thread.
  static void onMain(std::function<void()> fn);
  // Asks the connection to stop its tunnel, off the main thread, in order with the other calls
  // to the tunnel host; errors are dropped (the stop reports nothing to the application).
  void stopTunnel(const std::shared_ptr<platform::TunnelConnection>& connection);
  // Runs fn on the controller's serial worker of tunnel-host calls.
  tasks::BlockingPool& hostCalls() { return *hostCalls_; }
  // Shows where the user allows the tunnel host, off the main thread: the opener may wait seconds
  // for its helper process.
  void openExtensionSettings();
  void record(std::string event, journal::Fields fields) const;

  // ---- Published values ---------------------------------------------------------------------
  // Each published property by name, with its change signal and its value as the window and
  // the headless driver see it (no token, no key material).
  struct PublishedProperty {
    const char* name;
    void (VPNController::*changed)();
    Json (*value)(const VPNController&);
  };
  static std::span<const PublishedProperty> publishedProperties();
  Json published(std::string_view name) const;

  QVariant profileValue() const;
  QVariant phaseValue() const;
  QVariant transportValue() const;
  QVariant pingValue() const;
  QVariant failureValue() const;
  QVariant busyValue() const;
  QVariant sessionValue() const;
  QVariant accountValue() const;
  QVariant serversValue() const;
  QVariant accountMessageValue() const;
  QVariant catalogWarningValue() const;
  QVariant hasManualValue() const;
  QVariant resolvedServerIDValue() const;
  QVariant selectionProgressValue() const;
  QVariant automaticFailureValue() const;
  QVariant awaitingExtensionApprovalValue() const;

 signals:
  void profileChanged();
  void phaseChanged();
  void transportChanged();
  void pingChanged();
  void failureChanged();
  void busyChanged();
  void sessionChanged();
  void accountChanged();
  void serversChanged();
  void accountMessageChanged();
  void catalogWarningChanged();
  void hasManualChanged();
  void resolvedServerIDChanged();
  void selectionProgressChanged();
  void automaticFailureChanged();
  void awaitingExtensionApprovalChanged();

 private:
  VPNController();
  void start(Dependencies d);
  void wakePreparation();
  void scheduleHeartbeat();

  std::unique_ptr<tasks::BlockingPool> hostCalls_;
  std::unique_ptr<tasks::BlockingPool> settingsCalls_;
};

// Texts shown by the status handling.
namespace status_text {
inline constexpr const char* deviceStop = "Система завершила VPN с ошибкой. Подробности доступны в журнале.";
inline constexpr const char* connectionLimit = "Достигнут лимит VPN-подключений.";
inline constexpr const char* connectionConflict = "Конфликт VPN-подключений.";
inline constexpr const char* exitPaused = "Выход приостановил подключение. Проверьте профиль и журнал.";
}  // namespace status_text

}  // namespace nv::app
