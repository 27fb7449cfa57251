/*
 * Builds the controller, connects its state to Qt and answers the questions derived from that
 * state. make() runs the constructor, which ties field assignments to signals, and then start(),
 * which fills in missing dependencies, creates the workers and begins the status subscription and
 * the heartbeat. Events from other threads are posted through onMain() and reach the controller
 * only if it still exists. A property read goes from its getter through published() to a row of
 * kPublished, which builds JSON that toVariant() turns into Qt values. Calls to the tunnel host
 * share one worker, so they keep their order.
 */
#include "clients/linux/App/controller/vpn_controller.hpp"

#include <QVariantList>
#include <QVariantMap>

#include "clients/linux/App/journal/direct_journal_client.hpp"
#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"

namespace nv::app {

namespace {

using namespace std::chrono_literals;

// The shifted copies of the seed make the result depend on order, so swapping the two generations
// of a DownloadID usually gives another hash.
size_t combine(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

size_t hashOf(const UUID& id) {
  size_t h = 0;
  for (uint8_t b : id.bytes()) h = combine(h, b);
  return h;
}

// Converts recursively, so nested lists and maps arrive as Qt containers. Signed and unsigned
// integers stay apart because an unsigned value above the signed 64-bit maximum would turn
// negative as a qlonglong. JSON null takes the default branch and becomes an invalid QVariant,
// which QML sees as undefined.
QVariant toVariant(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return QVariant(j.get<bool>());
    case Json::value_t::number_integer: return QVariant(qlonglong(j.get<int64_t>()));
    case Json::value_t::number_unsigned: return QVariant(qulonglong(j.get<uint64_t>()));
    case Json::value_t::number_float: return QVariant(j.get<double>());
    case Json::value_t::string: return QVariant(QString::fromStdString(j.get<std::string>()));
    case Json::value_t::array: {
      QVariantList list;
      for (const auto& e : j) list.push_back(toVariant(e));
      return list;
    }
    case Json::value_t::object: {
      QVariantMap map;
      for (auto it = j.begin(); it != j.end(); ++it) map.insert(QString::fromStdString(it.key()), toVariant(*it));
      return map;
    }
    default: return QVariant();
  }
}

// Serves any optional that Json can hold, not only text: for the session's subscriptionDenied an
// unset value stays null and so remains distinct from false.
template <class T>
Json optionalText(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json profileJSON(const std::optional<SavedProfile>& p) {
  if (!p) return nullptr;
  // A braced list of pairs that all begin with a string becomes a JSON object; an entry whose
  // first element is not a string would turn the whole value into an array.
  return {{"origin", p->origin()},           {"dialAddress", p->dialAddress()}, {"transport", p->transport()},
          {"requireECH", p->requireECH()},   {"dnsServers", p->dnsServers()},   {"addresses", p->addresses()},
          {"mtu", p->mtu()}};
}

Json pingJSON(const std::optional<TunnelPing>& p) {
  if (!p) return nullptr;
  const char* kind = p->kind() == TunnelPing::Kind::measured    ? "measured"
                     : p->kind() == TunnelPing::Kind::measuring ? "measuring"
                                                                : "unavailable";
  Json j{{"kind", kind}, {"label", p->label()}};
  // The number is present only for a measured ping, so a reader has to look at "kind" before
  // asking for "milliseconds".
  if (p->kind() == TunnelPing::Kind::measured) j["milliseconds"] = p->milliseconds();
  return j;
}

// The session as the window may see it: never the token.
Json sessionJSON(const std::optional<AccountSession>& s) {
  if (!s) return nullptr;
  // Any mode other than automatic and fixed is published as "imported".
  const char* mode = s->selectionMode() == AccountSession::SelectionMode::automatic ? "auto"
                     : s->selectionMode() == AccountSession::SelectionMode::fixed   ? "fixed"
                                                                                    : "imported";
  Json j{{"userID", s->userID},
         {"label", s->label},
         {"manual", s->manual},
         {"selectionMode", mode},
         {"subscriptionID", s->subscriptionID ? Json(s->subscriptionID->upper()) : Json(nullptr)},
         {"serverID", s->serverID ? Json(s->serverID->upper()) : Json(nullptr)},
         {"subscriptionDenied", optionalText(s->subscriptionDenied)},
         {"catalogWarningAcknowledged", optionalText(s->catalogWarningAcknowledged)}};
  return j;
}

Json serversJSON(const std::vector<PaidServer>& servers) {
  // Starting from an explicit array makes an empty catalogue come out as [] and not as null.
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(s.encode());
  return list;
}

// One row for each published property: its name, its signal and a captureless lambda, which
// converts to the plain function pointer the row type asks for. A new property needs a row here as
// well as its field, Q_PROPERTY, didSet hook and getter; without the row its getter yields an
// invalid value.
constexpr VPNController::PublishedProperty kPublished[] = {
    {"profile", &VPNController::profileChanged, [](const VPNController& c) { return profileJSON(c.profile()); }},
    {"phase", &VPNController::phaseChanged, [](const VPNController& c) { return Json(std::string(rawValue(c.phase()))); }},
    {"transport", &VPNController::transportChanged, [](const VPNController& c) { return optionalText(c.transport()); }},
    {"ping", &VPNController::pingChanged, [](const VPNController& c) { return pingJSON(c.ping()); }},
    {"failure", &VPNController::failureChanged, [](const VPNController& c) { return optionalText(c.failure()); }},
    {"busy", &VPNController::busyChanged, [](const VPNController& c) { return Json(c.busy()); }},
    {"session", &VPNController::sessionChanged, [](const VPNController& c) { return sessionJSON(c.session()); }},
    {"account", &VPNController::accountChanged,
     [](const VPNController& c) { return c.account() ? c.account()->encode() : Json(nullptr); }},
    {"servers", &VPNController::serversChanged, [](const VPNController& c) { return serversJSON(c.servers()); }},
    {"accountMessage", &VPNController::accountMessageChanged,
     [](const VPNController& c) { return optionalText(c.accountMessage()); }},
    {"catalogWarning", &VPNController::catalogWarningChanged,
     [](const VPNController& c) {
       // Both returns have to be of type Json, since the lambda's return type is deduced and must
       // be the same for each.
       if (!c.catalogWarning()) return Json(nullptr);
       return Json{{"case", std::string(caseName(*c.catalogWarning()))}, {"message", message(*c.catalogWarning())}};
     }},
    {"hasManual", &VPNController::hasManualChanged, [](const VPNController& c) { return Json(c.hasManual()); }},
    {"resolvedServerID", &VPNController::resolvedServerIDChanged,
     [](const VPNController& c) { return c.resolvedServerID() ? Json(c.resolvedServerID()->upper()) : Json(nullptr); }},
    {"selectionProgress", &VPNController::selectionProgressChanged,
     [](const VPNController& c) { return optionalText(c.selectionProgress()); }},
    {"automaticFailure", &VPNController::automaticFailureChanged,
     [](const VPNController& c) { return Json(c.automaticFailure()); }},
    {"awaitingExtensionApproval", &VPNController::awaitingExtensionApprovalChanged,
     [](const VPNController& c) { return Json(c.awaitingExtensionApproval()); }},
};

}  // namespace

// Takes in the same three fields that equality compares, so equal keys get equal hashes and a new
// account or reply generation normally lands elsewhere in the map.
size_t VPNController::DownloadID::Hash::operator()(const DownloadID& id) const noexcept {
  size_t h = std::hash<std::string>()(id.scope);
  h = combine(h, hashOf(id.accountGeneration));
  return combine(h, hashOf(id.replyGeneration));
}

// Initial values are set without any signal; from here on each assignment emits one. The hooks may
// hold a bare this because the fields that own them are members of the controller.
VPNController::VPNController() {
  profile.didSet = [this] { emit profileChanged(); };
  // Leaving the connected phase drops the ping, since it belongs to the connection. The order is
  // visible: going from connected to disconnecting emits phaseChanged while the old ping is still
  // readable, then pingChanged. The test of ping() avoids a needless pingChanged, because even
  // assigning an equal value publishes.
  phase.didSet = [this] {
    emit phaseChanged();
    if (phase() != VPNPhase::connected && ping()) ping = std::nullopt;
  };
  transport.didSet = [this] { emit transportChanged(); };
  ping.didSet = [this] { emit pingChanged(); };
  failure.didSet = [this] { emit failureChanged(); };
  busy.didSet = [this] { emit busyChanged(); };
  session.didSet = [this] { emit sessionChanged(); };
  account.didSet = [this] { emit accountChanged(); };
  servers.didSet = [this] { emit serversChanged(); };
  accountMessage.didSet = [this] { emit accountMessageChanged(); };
  catalogWarning.didSet = [this] { emit catalogWarningChanged(); };
  hasManual.didSet = [this] { emit hasManualChanged(); };
  resolvedServerID.didSet = [this] { emit resolvedServerIDChanged(); };
  selectionProgress.didSet = [this] { emit selectionProgressChanged(); };
  automaticFailure.didSet = [this] { emit automaticFailureChanged(); };
  awaitingExtensionApproval.didSet = [this] { emit awaitingExtensionApprovalChanged(); };
  // A change of the refresh task wakes only the listener of the preparation stream. The two
  // warm-ups below also wake the running race, which may be waiting for further profiles.
  refreshTask.didSet = [this] {
    if (preparationUpdates) preparationUpdates->yield();
  };
  automaticWarmup.didSet = [this] { wakePreparation(); };
  profileWarmup.didSet = [this] { wakePreparation(); };
}

// The subscriptions go first: the heartbeat's alarm belongs to its clock, and nothing is to be
// told while the rest goes.
VPNController::~VPNController() {
  // Work these two had already posted to the loop finds its weak pointer expired and does nothing.
  heartbeat.reset();
  statusNotice.reset();
}

void VPNController::wakePreparation() {
  if (preparationUpdates) preparationUpdates->yield();
  if (selection) selection->wake();
}

// Construction and start are separate steps because weak_from_this() works only once a shared_ptr
// owns the object. Called from the constructor it would give an empty pointer, and every status
// notice and heartbeat would be dropped.
std::shared_ptr<VPNController> VPNController::make(Dependencies d) {
  auto controller = std::shared_ptr<VPNController>(new VPNController());
  controller->start(std::move(d));
  return controller;
}

// The order of the defaults matters: the vault is built over the store, so the store comes first,
// and the choice of the journal puller depends on whether the caller supplied managers, so it is
// made before managers gets its own default.
void VPNController::start(Dependencies d) {
  if (!d.store) d.store = std::make_shared<ProfileStore>();
  // live() hands out an object owned elsewhere, so the deleter does nothing.
  if (!d.api) d.api = std::shared_ptr<AccountAPI>(&AccountAPI::live(), [](AccountAPI*) {});
  if (!d.vault) d.vault = std::make_shared<DeviceAccountVault>(d.store);
  if (!d.makeSelection) d.makeSelection = [] { return AutomaticSelection::make(); };
  // The device's own configurations are pulled by the device's one puller.
  if (!d.managers && !d.journalSync) d.journalSync = [] { return journal::DirectJournalClient::shared().sync(); };
  if (!d.managers) {
    platform::HostTunnelManagers::Options o;
    o.secretsRoot = platform::FileSecretStore().root();
    o.secretsGroup = settings::get("NeravelKeychainGroup").value_or("");
    d.managers = std::make_shared<platform::HostTunnelManagers>(std::move(o));
  }
  if (!d.submit) d.submit = SystemExtensionActivation::hostSubmit();
  // The application's identifier stands where the platform's bundle identifier would.
  if (!d.bundleIdentifier) d.bundleIdentifier = settings::get("NeravelBundleIdentifier");
  // Each clock is filled in separately, so a caller that replaces only the heartbeat clock keeps
  // system time for the others.
  if (!d.clocks.wall) d.clocks.wall = [] { return std::chrono::system_clock::now(); };
  if (!d.clocks.uptime) d.clocks.uptime = tasks::Clock::system();
  if (!d.clocks.continuous) d.clocks.continuous = tasks::Clock::system();
  if (!d.clocks.heartbeat) d.clocks.heartbeat = tasks::Clock::system();
  if (!d.journal) d.journal = [](std::string event, journal::Fields fields) {
    journal::DiagnosticJournal::record(std::move(event), std::move(fields));
  };

  // The members of d are moved from here on, so the code below has to use the controller's fields,
  // as the puller does with managers and store.
  managers = std::move(d.managers);
  store = std::move(d.store);
  clocks = std::move(d.clocks);
  journal = std::move(d.journal);
  bundleIdentifier = std::move(d.bundleIdentifier);
  // Still empty only when the caller gave managers but no puller. The new puller then reads from
  // those managers and not from the device's shared one.
  if (!d.journalSync) {
    auto puller = std::make_shared<journal::DirectJournalClient>(
        journal::DirectJournalClient::Options{.managers = managers, .store = store, .providerIdentifier = providerID()});
    d.journalSync = [puller] { return puller->sync(); };
  }
  journalSync = std::move(d.journalSync);
  // A single worker runs host calls one after another in the order they were queued. With more
  // threads a stop could overtake the start it is meant to end.
  hostCalls_ = std::make_unique<tasks::BlockingPool>(1);
  // A pool of its own, so an opener that waits for its helper process does not hold up calls to
  // the tunnel host.
  settingsCalls_ = std::make_unique<tasks::BlockingPool>(1);
  // The loop's queue is made on this thread, before other threads post to it.
  onMain([] {});

  makeSelection = std::move(d.makeSelection);
  api = std::move(d.api);
  vault = std::move(d.vault);
  activation = SystemExtensionActivation::make(std::move(d.submit), [](std::function<void()> fn) { onMain(std::move(fn)); });

  // The subscription belongs to the controller, so a strong pointer in its callback could keep the
  // controller alive through its own field. The weak pointer is locked only inside the posted
  // function: locked on the notifying thread, it might become the last reference and run the
  // destructor there.
  std::weak_ptr<VPNController> weak = weak_from_this();
  statusNotice = managers->observeStatus([weak](const std::string& identifier) {
    onMain([weak, identifier] {
      if (auto self = weak.lock()) self->statusNotification(identifier);
    });
  });
  scheduleHeartbeat();
}

// The fired alarm is replaced from the loop, outside its own callback.
void VPNController::scheduleHeartbeat() {
  std::weak_ptr<VPNController> weak = weak_from_this();
  // The next beat counts from the moment the loop handles the last one, so a busy loop delays
  // beats and does not pile them up. An alarm that fires at 10.0 s and is handled at 10.3 s is
  // followed by one due at 11.3 s.
  heartbeat = clocks.heartbeat->schedule(clocks.heartbeat->now() + 1s, [weak] {
    onMain([weak] {
      if (auto self = weak.lock()) {
        // Rearmed before tick(), so the time the tick takes is not added to the interval.
        self->scheduleHeartbeat();
        self->tick();
      }
    });
  });
}

// ---- Computed members ---------------------------------------------------------------------

bool VPNController::canCancelConnection() const { return connectionTask && busy(); }

// False without a session, so callers need no check of their own.
bool VPNController::automatic() const {
  return session() && session()->selectionMode() == AccountSession::SelectionMode::automatic;
}

// In automatic mode only the resolved server counts: while none is resolved the answer is none,
// even if the session still carries a serverID.
std::optional<UUID> VPNController::targetID() const {
  if (automatic()) return resolvedServerID();
  return session() ? session()->serverID : std::nullopt;
}

// None for a manual session, and also while either the server or the subscription is unknown,
// since the scope is made from both.
std::optional<std::string> VPNController::targetScope() const {
  if (!session() || session()->manual) return std::nullopt;
  auto target = targetID();
  if (!target || !session()->subscriptionID) return std::nullopt;
  return session()->scope(*target, *session()->subscriptionID);
}

// Gives a copy of the first catalogue entry with the target's identifier, or none when the target
// is no longer in the catalogue.
std::optional<PaidServer> VPNController::selectedServer() const {
  if (!session() || session()->manual) return std::nullopt;
  auto target = targetID();
  if (!target) return std::nullopt;
  for (const auto& s : servers())
    if (s.id == *target) return s;
  return std::nullopt;
}

// startAuthorizedTunnel() asks this twice, before it begins and again after the configuration is
// saved, because the session, the account or the profile may change while it is suspended. It only
// reads fields and can be called at any time on the main thread.
bool VPNController::canConnect() const {
  if (!session()) return false;
  if (session()->subscriptionDenied.value_or(false)) return false;
  // An account that has not been loaded does not block the connection, while a known balance of
  // zero or less does. This stands before the manual case and so applies to imported profiles too.
  if (account() && account()->balance <= 0) return false;
  if (!profile()) return false;
  if (session()->manual) return true;
  // A paid profile needs its server in the current catalogue and a selectedScope equal to the
  // target's scope. If the target moves to another server while selectedScope still names the
  // earlier one, the answer is false until the two agree again.
  if (!selectedServer() || !selectedScope) return false;
  auto target = targetScope();
  return target && *selectedScope == *target;
}

// Keeps fractions of a second: an instant 1500 ms after the clock's epoch gives 1.5. Only
// differences between two readings mean anything for the status timing.
double VPNController::uptime() const {
  return std::chrono::duration<double>(clocks.uptime->now().time_since_epoch()).count();
}

// ---- Extension approval commands ----------------------------------------------------------

void VPNController::cancelExtensionApproval() { activation->cancelWait(); }

// Does nothing unless a start is waiting for the approval, so a late click opens no settings.
void VPNController::reopenExtensionSettings() {
  if (awaitingExtensionApproval()) openExtensionSettings();
}

// ---- Shared helpers -----------------------------------------------------------------------

void VPNController::onMain(std::function<void()> fn) { tasks::detail::post(std::move(fn)); }

// The task holds its own shared pointer, so the connection outlives a change of manager until the
// stop has run. A stop asked for while a start occupies the worker runs after that start returns.
void VPNController::stopTunnel(const std::shared_ptr<platform::TunnelConnection>& connection) {
  if (!connection) return;
  hostCalls_->run([connection] {
    try {
      connection->stopTunnel();
    } catch (...) {
    }
  });
}

void VPNController::openExtensionSettings() {
  settingsCalls_->run([] { MacVPNSettings::openNetworkExtensions(); });
}

// The check covers a controller whose start() has not yet put a journal in place; such events are
// dropped.
void VPNController::record(std::string event, journal::Fields fields) const {
  if (journal) journal(std::move(event), std::move(fields));
}

// ---- Published values ---------------------------------------------------------------------

std::span<const VPNController::PublishedProperty> VPNController::publishedProperties() { return kPublished; }

// Compares the text of the name with each row in turn. An unknown name gives null, which looks the
// same as a known property without a value, so a misspelling shows up only as missing data.
Json VPNController::published(std::string_view name) const {
  for (const auto& p : kPublished)
    if (name == p.name) return p.value(*this);
  return nullptr;
}

// These getters build their value anew at each read and keep no cache. The name passed has to
// match a row of kPublished exactly, which the compiler does not check.
QVariant VPNController::profileValue() const { return toVariant(published("profile")); }
QVariant VPNController::phaseValue() const { return toVariant(published("phase")); }
QVariant VPNController::transportValue() const { return toVariant(published("transport")); }
QVariant VPNController::pingValue() const { return toVariant(published("ping")); }
QVariant VPNController::failureValue() const { return toVariant(published("failure")); }
QVariant VPNController::busyValue() const { return toVariant(published("busy")); }
QVariant VPNController::sessionValue() const { return toVariant(published("session")); }
QVariant VPNController::accountValue() const { return toVariant(published("account")); }
// Encodes the whole catalogue on each read, so code that needs several entries does better to read
// it once and keep the result.
QVariant VPNController::serversValue() const { return toVariant(published("servers")); }
QVariant VPNController::accountMessageValue() const { return toVariant(published("accountMessage")); }
QVariant VPNController::catalogWarningValue() const { return toVariant(published("catalogWarning")); }
QVariant VPNController::hasManualValue() const { return toVariant(published("hasManual")); }
QVariant VPNController::resolvedServerIDValue() const { return toVariant(published("resolvedServerID")); }
QVariant VPNController::selectionProgressValue() const { return toVariant(published("selectionProgress")); }
QVariant VPNController::automaticFailureValue() const { return toVariant(published("automaticFailure")); }
QVariant VPNController::awaitingExtensionApprovalValue() const {
  return toVariant(published("awaitingExtensionApproval"));
}

}  // namespace nv::app
