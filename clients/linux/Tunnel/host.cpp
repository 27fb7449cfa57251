/*
 * Answers each user's requests about their own tunnel configurations and keeps at most one tunnel
 * for all users. A request passes the group check and is dispatched by its op; a start then
 * continues on a worker thread that resolves the profile, starts the tunnel and publishes it in
 * started_. active_ reserves the single slot from the accepted start until the tunnel is down or
 * has failed. tunnelMu_ is taken before mu_. statusOf and setStatus lock mu_ themselves, so a
 * caller must not hold it.
 */
#include "clients/linux/Tunnel/host.hpp"

#include "clients/linux/Platform/settings/directories.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Tunnel/retry_message.hpp"
#include "clients/linux/Tunnel/user_store.hpp"
#include "core/base/base64.hpp"

namespace nv::tunnel {

using platform::VPNStatus;
using platform::wire::Json;
namespace wire = platform::wire;
using Reason = platform::ProviderError::Reason;

namespace {

const char* issueName(app::ProfileIssue::Case c) {
  using C = app::ProfileIssue::Case;
  switch (c) {
    case C::unreadable: return "unreadable";
    case C::invalid: return "invalid";
    case C::certificate: return "certificate";
    case C::endpoint: return "endpoint";
    case C::dns: return "dns";
    case C::storage: return "storage";
    case C::missing: return "missing";
    case C::busy: return "busy";
    case C::systemVPN: return "systemVPN";
    case C::accountRequired: return "accountRequired";
  }
  return "storage";
}

// Stored at startup for the configuration named in a leftover record; lastError returns it until
// that configuration is started again or removed.
const platform::DisconnectError kHostEnded{"neravel.tunnel", "hostEnded", "The tunnel host ended while the tunnel was up."};

std::optional<IPAddr> hostAddress(const std::string& text) {
  auto slash = text.find('/');
  return IPAddr::parse(slash == std::string::npos ? text : text.substr(0, slash));
}

// The switch may arrive as a boolean or an integer. Integer 1 is true; 0, 2, another type or a
// missing key is false.
bool flag(const platform::StartOptions& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (auto b = std::get_if<bool>(&it->second)) return *b;
  if (auto i = std::get_if<int64_t>(&it->second)) return *i == 1;
  return false;
}

std::optional<std::string> textOption(const platform::StartOptions& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<Bytes> dataOption(const platform::StartOptions& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (auto b = std::get_if<Bytes>(&it->second)) return *b;
  return std::nullopt;
}

}  // namespace

Host::Host(HostOptions options)
    : options_(std::move(options)), configurations_(options_.state / "users"), record_(options_.state / "active.json") {
  // The parameter has been moved from, so the body reads options_. The cleaning must precede the
  // first start, because it deletes every main-table route with the host's protocol number, a
  // running tunnel's included.
  settings::makeDirectories(options_.state / "users", 0700);
  Netlink netlink;
  if (auto found = cleanLeftovers(record_, netlink, options_.tunnel.resolver))
    lastErrors_[{found->uid, found->configuration}] = kHostEnded;
}

Host::~Host() {
  shutdown();
  std::vector<std::thread> workers;
  {
    // Workers use this object and must finish before its members go. They are joined with
    // workersMu_ released, so the joins do not block a concurrent ended.
    std::lock_guard lk(workersMu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void Host::shutdown() {
  std::optional<Key> key;
  {
    std::lock_guard lk(mu_);
    key = active_;
  }
  if (key) stop(*key);
}

bool Host::allowed(const platform::io::Peer& peer) const {
  if (!options_.group || peer.uid == 0 || peer.gid == *options_.group) return true;
  return std::find(peer.groups.begin(), peer.groups.end(), *options_.group) != peer.groups.end();
}

void Host::request(const std::shared_ptr<platform::HostChannel>& ch, const Json& r) {
  const auto& peer = ch->peer();
  if (!allowed(peer)) {
    ch->send(wire::refusal("the tunnel host's policy does not serve this user", Reason::policy));
    return;
  }
  // A null reply means that the operation answers on the channel itself. A Refusal keeps its own
  // reason, a malformed message becomes unreadable, and other standard exceptions go out with the
  // default reason.
  Json reply;
  try {
    reply = handle(ch, peer, r);
  } catch (const Refusal& e) {
    reply = wire::refusal(e.what(), e.reason);
  } catch (const wire::WireError& e) {
    reply = wire::refusal(e.what(), Reason::unreadable);
  } catch (const std::exception& e) {
    reply = wire::refusal(e.what());
  }
  if (!reply.is_null()) ch->send(reply);
}

// The lookup is under the peer's uid, so another user's id gets the same refusal as one that does
// not exist.
wire::Configuration Host::owned(uid_t uid, const Json& r) {
  auto c = configurations_.find(uid, wire::text(r, "id"));
  if (!c) throw Refusal("no such tunnel configuration");
  c->status = statusOf({uid, c->id});
  return *c;
}

Json Host::handle(const std::shared_ptr<platform::HostChannel>& ch, const platform::io::Peer& peer, const Json& r) {
  auto op = wire::text(r, "op");
  uid_t uid = peer.uid;
  if (op == "hello")
    return wire::ok({{"identifier", options_.identifier}, {"version", options_.version}, {"build", options_.build}});
  if (op == "list") {
    Json list = Json::array();
    for (auto& c : configurations_.list(uid)) {
      c.status = statusOf({uid, c.id});
      list.push_back(wire::encode(c));
    }
    return wire::ok({{"configurations", list}});
  }
  if (op == "save") {
    auto it = r.find("configuration");
    if (it == r.end()) throw wire::WireError("missing configuration");
    auto saved = configurations_.save(uid, wire::decodeConfiguration(*it));
    saved.status = statusOf({uid, saved.id});
    // The value is the one just read; setting it again sends the user's subscribers an event for
    // the saved configuration.
    setStatus({uid, saved.id}, saved.status);
    return wire::ok({{"configuration", wire::encode(saved)}});
  }
  if (op == "load") return wire::ok({{"configuration", wire::encode(owned(uid, r))}});
  if (op == "remove") {
    auto id = wire::text(r, "id");
    // This comes before the erasing below, because stopping the active configuration writes a
    // status for the key. For a configuration that is not active, stop returns without a change.
    stop({uid, id});
    configurations_.remove(uid, id);
    std::lock_guard lk(mu_);
    statuses_.erase({uid, id});
    lastErrors_.erase({uid, id});
    return wire::ok();
  }
  if (op == "status") return wire::ok({{"status", int(owned(uid, r).status)}});
  if (op == "lastError") {
    auto c = owned(uid, r);
    std::lock_guard lk(mu_);
    if (auto it = lastErrors_.find({uid, c.id}); it != lastErrors_.end()) return wire::ok({{"error", wire::encode(it->second)}});
    return wire::ok();
  }
  if (op == "start") {
    start(peer, owned(uid, r), r);
    return wire::ok();
  }
  if (op == "stop") {
    stop({uid, owned(uid, r).id});
    return wire::ok();
  }
  if (op == "message") {
    message(ch, peer, owned(uid, r), wire::data(r, "data"));
    return nullptr;
  }
  if (op == "subscribe") {
    std::vector<std::pair<std::string, VPNStatus>> now;
    for (auto& c : configurations_.list(uid)) now.emplace_back(c.id, statusOf({uid, c.id}));
    {
      std::lock_guard lk(mu_);
      std::erase_if(subscribers_, [](const auto& s) { return s.second.expired(); });
      subscribers_.emplace_back(uid, ch);
    }
    ch->send(wire::ok());
    for (auto& [id, s] : now) ch->send({{"event", "status"}, {"id", id}, {"status", int(s)}});
    return nullptr;
  }
  throw Refusal("unknown request");
}

VPNStatus Host::statusOf(const Key& key) {
  std::lock_guard lk(mu_);
  auto it = statuses_.find(key);
  return it == statuses_.end() ? VPNStatus::disconnected : it->second;
}

void Host::setStatus(const Key& key, VPNStatus s) {
  // Channels are gathered under mu_ and written to after its release, so a slow client does not
  // hold up others that need the state. The shared pointers keep them alive for the sends.
  std::vector<std::shared_ptr<platform::HostChannel>> to;
  {
    std::lock_guard lk(mu_);
    statuses_[key] = s;
    for (auto& [uid, w] : subscribers_)
      if (uid == key.first)
        if (auto ch = w.lock()) to.push_back(ch);
  }
  for (auto& ch : to) ch->send({{"event", "status"}, {"id", key.second}, {"status", int(s)}});
}

// Errors from the profile or its installation reach the caller: start records them as the last
// error, and a retry answers without data. Trouble with the automatic binding just leaves
// spec.automatic unset.
TunnelSpec Host::resolve(const UserContext& user, const wire::Configuration& c, const platform::StartOptions& options) {
  auto opened = app::DirectTunnelProfile::open(c.providerConfiguration, options);
  auto profile = opened.profile;
  // A start that the application did not make runs the user's imported profile when there is one.
  if (!flag(options, app::TunnelStatus::accountStart)) profile = app::SavedProfile(installIfMissing(user, profile.envelope()));
  TunnelSpec spec;
  spec.uid = user.uid;
  spec.configuration = c.id;
  spec.launch = profile.envelope();
  spec.mtu = uint32_t(profile.mtu());
  for (const auto& a : profile.addresses())
    if (auto ip = hostAddress(a)) spec.addresses.push_back(*ip);
  spec.owner = journal::DirectJournal::scope(opened.journalOwner);
  auto scope = textOption(options, app::TunnelStatus::paidScope);
  auto binding = dataOption(options, app::TunnelStatus::automatic);
  // A binding counts when both options are present, it matches this profile and scope, and the
  // user's session authorizes it. A session that cannot be read is passed on as nullopt, and
  // authorized decides.
  if (binding && scope) {
    try {
      auto b = app::AutomaticBinding::decode(std::string_view(reinterpret_cast<const char*>(binding->data()), binding->size()));
      if (b.matches(profile, *scope)) {
        std::optional<Bytes> session;
        try {
          session = readSession(user);
        } catch (...) {
        }
        if (b.authorized(session, *scope)) spec.automatic = b;
      }
    } catch (...) {
      // An unreadable binding is not honoured; the profile still starts.
    }
  }
  spec.stateDir = configurations_.userDir(user.uid) / "engine";
  settings::makeDirectories(spec.stateDir, 0700);
  return spec;
}

void Host::start(const platform::io::Peer& peer, const wire::Configuration& c, const Json& r) {
  if (!c.enabled) throw Refusal("the tunnel configuration is not enabled");
  platform::StartOptions options;
  if (auto o = r.find("options"); o != r.end() && !o->is_null()) options = wire::decodeMap(*o);
  UserContext user{peer.uid, peer.gid, "", ""};
  if (auto s = r.find("secrets"); s != r.end() && s->is_object()) {
    user.root = wire::optionalText(*s, "root").value_or("");
    user.group = wire::optionalText(*s, "group").value_or("");
  }
  Key key{peer.uid, c.id};
  {
    // Checking and claiming the slot under one lock keeps two simultaneous starts from both
    // passing. Starting the active configuration again adds no second worker; another key is
    // refused, whichever user owns it.
    std::lock_guard lk(mu_);
    if (active_ && *active_ != key) throw Refusal("another tunnel is running");
    if (active_) return;
    active_ = key;
    lastErrors_.erase(key);
  }
  setStatus(key, VPNStatus::connecting);
  std::lock_guard wl(workersMu_);
  // Captured by copy, since the request's objects may be gone while the worker runs. tunnelMu_ is
  // held for the whole start, so a stop either waits for its end or comes first and clears
  // active_.
  workers_.emplace_back([this, key, c, options, user] {
    std::lock_guard life(tunnelMu_);
    {
      std::lock_guard lk(mu_);
      if (active_ != key) return;  // stopped before it began
    }
    std::optional<platform::DisconnectError> failed;
    try {
      auto spec = resolve(user, c, options);
      // The engine ending on its own takes the tunnel down from a thread of the host's.
      auto tunnel = std::make_shared<Tunnel>(
          options_.tunnel, record_,
          Tunnel::Events{[this, key](VPNStatus s) { setStatus(key, s); },
                         [this, key](platform::DisconnectError e) { ended(key, std::move(e)); }});
      tunnel->start(spec);
      // Published once start has returned; until then message finds no tunnel. The user is kept
      // for retries, whose messages are resolved without new secrets.
      std::lock_guard lk(mu_);
      started_ = tunnel;
      users_ = user;
    } catch (const app::ProfileIssue& p) {
      failed = platform::DisconnectError{"ProfileIssue", issueName(p.kind()), p.what()};
    } catch (const std::exception& e) {
      failed = platform::DisconnectError{"neravel.tunnel", "start", e.what()};
    }
    // The slot is freed before the status goes out, so a client that reacts to disconnected by
    // starting again is not turned away.
    if (failed) {
      {
        std::lock_guard lk(mu_);
        lastErrors_[key] = *failed;
        active_.reset();
      }
      setStatus(key, VPNStatus::disconnected);
    }
  });
}

void Host::stop(const Key& key) {
  // With this lock held, a start has either finished or not begun. In the second case started_ is
  // null, and clearing active_ makes the waiting worker return.
  std::lock_guard life(tunnelMu_);
  std::shared_ptr<Tunnel> tunnel;
  {
    std::lock_guard lk(mu_);
    if (active_ != key) return;
    // Moving the pointer out hides the tunnel from message while it stops. active_ stays set
    // meanwhile, so another configuration cannot start yet.
    tunnel = std::move(started_);
  }
  if (tunnel) {
    setStatus(key, VPNStatus::disconnecting);
    tunnel->stop();
  }
  {
    std::lock_guard lk(mu_);
    active_.reset();
  }
  setStatus(key, VPNStatus::disconnected);
}

// Needs its own worker because a start or retry may still hold tunnelMu_ when the engine ends; the
// worker waits for it. If that start failed or a stop came first, the key is no longer active and
// the earlier error stays.
void Host::ended(const Key& key, platform::DisconnectError e) {
  std::lock_guard wl(workersMu_);
  workers_.emplace_back([this, key, e] {
    std::lock_guard life(tunnelMu_);
    std::shared_ptr<Tunnel> tunnel;
    {
      std::lock_guard lk(mu_);
      if (active_ != key) return;
      tunnel = std::move(started_);
      lastErrors_[key] = e;
    }
    if (tunnel) tunnel->stop();
    {
      std::lock_guard lk(mu_);
      active_.reset();
    }
    setStatus(key, VPNStatus::disconnected);
  });
}

void Host::message(const std::shared_ptr<platform::HostChannel>& ch, const platform::io::Peer& peer, const wire::Configuration& c,
                   const Bytes& data) {
  Key key{peer.uid, c.id};
  auto reply = [ch](std::optional<Bytes> d) {
    Json j = wire::ok();
    if (d && !d->empty()) j["reply"] = base64::encode(*d);
    ch->send(j);
  };
  auto running = [&]() -> std::shared_ptr<Tunnel> {
    std::lock_guard lk(mu_);
    return active_ == key ? started_ : nullptr;
  };
  static const std::string status = "status-v1";
  // The whole message must match: status-v1 has 9 bytes, so a 10-byte message that begins with it
  // goes on to the handlers below.
  if (data.size() == status.size() && std::equal(data.begin(), data.end(), status.begin())) {
    auto t = running();
    if (!t) return reply(std::nullopt);
    auto s = t->statusReply();
    return reply(Bytes(s.begin(), s.end()));
  }
  if (journal::DirectJournal::handle(data, reply)) return;
  if (looksLikeRetry(data)) {
    // Held to the end, so that no start, stop or end replaces the tunnel midway. A check that
    // fails before the retry call answers without data and leaves the tunnel running; a retry that
    // throws gives up the slot.
    std::lock_guard life(tunnelMu_);
    std::shared_ptr<Tunnel> t = running();
    UserContext user;
    {
      std::lock_guard lk(mu_);
      user = users_;
    }
    if (!t) return reply(std::nullopt);
    auto retry = readRetry(data);
    if (!retry) return reply(std::nullopt);
    TunnelSpec spec;
    try {
      spec = resolve(user, c, retry->options);
    } catch (...) {
      return reply(std::nullopt);
    }
    // A retry moves an automatic tunnel to a reserve: only a binding the host honours may.
    if (!spec.automatic) return reply(std::nullopt);
    try {
      t->retry(spec);
    } catch (const std::exception& e) {
      {
        std::lock_guard lk(mu_);
        lastErrors_[key] = {"neravel.tunnel", "start", e.what()};
        started_.reset();
        active_.reset();
      }
      setStatus(key, VPNStatus::disconnected);
      return reply(std::nullopt);
    }
    static const std::string ok = "ok";
    return reply(Bytes(ok.begin(), ok.end()));
  }
  reply(std::nullopt);
}

}  // namespace nv::tunnel
