/*
 * Reaches the tunnel host over a socket, with a new connection for each request: one JSON frame
 * out, one frame back before a deadline. Managers, connections, subscriptions and detached threads
 * share one Link, which holds the cached statuses and outlives whichever of them goes first. A
 * live subscription feeds that cache from the host's pushes; without one, reading a status starts
 * a refresh in the background. When the host cannot be reached, active tunnels are marked
 * disconnected and given an error noted here, which is reported if the host supplies none.
 */
#include "clients/linux/Platform/tunnel/host_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Platform/tunnel/socket_io.hpp"
#include "core/base/base64.hpp"

namespace nv::platform {
namespace fs = std::filesystem;
using wire::Json;

namespace {

// Built on each use: a detached host-call thread may still note it while statics are destroyed.
DisconnectError hostEnded() { return {"neravel.tunnel", "hostEnded", "The tunnel host ended while the tunnel was up."}; }

// Relies on the order of the enum: connecting and every value after it count as up.
bool active(VPNStatus s) { return int(s) >= int(VPNStatus::connecting); }

}  // namespace

fs::path tunnelSocketPath() {
  // Only an absolute path is taken from the settings; an empty or relative one falls back to the
  // default.
  if (auto s = settings::get("NeravelTunnelSocket"); s && !s->empty() && s->front() == '/') return fs::path(*s);
  return "/run/neravel/tunnel.sock";
}

// What the managers and their connections share: the socket, the cached statuses and the
// errors noted here when the host went away under a running tunnel.
struct HostTunnelManagers::Link {
  Options options;
  std::mutex mu;
  std::map<std::string, VPNStatus> statuses;
  std::map<std::string, DisconnectError> lost;
  // Subscriptions the host has acknowledged, not merely those that exist; at zero, status()
  // refreshes the cache itself.
  std::atomic<int> liveSubscriptions{0};

  explicit Link(Options o) : options(std::move(o)) {}

  // A connected socket to a host of root or of this user. Throws ProviderError.
  io::Fd connect() {
    io::Fd fd(io::connectTo(options.socket));
    if (fd.fd < 0) {
      // The reason matters to callers: refresh() takes unreachable to mean that the host is gone,
      // but leaves the cache alone on forbidden.
      auto reason = errno == EACCES || errno == EPERM ? ProviderError::Reason::forbidden : ProviderError::Reason::unreachable;
      throw ProviderError(std::string("the tunnel host is not reachable: ") + std::strerror(errno), reason);
    }
    auto peer = io::peer(fd.fd);
    // Checked before anything is written, so no request reaches a process of another user. A peer
    // that cannot be identified is refused as well.
    if (!peer || (peer->uid != 0 && peer->uid != ::geteuid()))
      throw ProviderError("the tunnel host runs as another user", ProviderError::Reason::forbidden);
    io::setSendTimeout(fd.fd, std::chrono::seconds(5));
    return fd;
  }

  Json request(const Json& r, std::chrono::milliseconds timeout) {
    // No lock is held during the exchange, and socket and reader are local, so requests from
    // several threads do not wait for one another here.
    auto fd = connect();
    if (!io::writeFrame(fd.fd, wire::serialize(r), wire::frameLimit))
      throw ProviderError(std::string("send: ") + std::strerror(errno), ProviderError::Reason::unreachable);
    frame::Reader reader(wire::frameLimit);
    // The timeout starts once the request is written; connecting and sending come on top of it.
    auto reply = io::readFrame(fd.fd, reader, io::Clock::now() + timeout);
    if (!reply) throw ProviderError("the tunnel host did not answer", ProviderError::Reason::unreachable);
    try {
      return wire::checked(wire::parse(*reply));
    } catch (const wire::WireError& e) {
      throw ProviderError(e.what(), ProviderError::Reason::unreadable);
    }
  }
  Json request(const Json& r) { return request(r, options.timeout); }

  // Returns true when the status changed.
  bool note(const std::string& id, VPNStatus s) {
    std::lock_guard lk(mu);
    // An id not seen before starts as status 0, so a first note of 0 is not reported as a change.
    auto& old = statuses[id];
    bool changed = old != s;
    old = s;
    // A tunnel under way again drops the old host-ended error, which would otherwise be given as
    // the cause of a later disconnect.
    if (active(s)) lost.erase(id);
    return changed;
  }

  // The host went away: every tunnel that was up is down, with an error of our own.
  std::vector<std::string> hostGone() {
    std::vector<std::string> changed;
    std::lock_guard lk(mu);
    for (auto& [id, s] : statuses) {
      // Tunnels already down are skipped, so calling this again while the host stays away returns
      // nothing new. The ids are returned so that callers can notify without holding mu.
      if (!active(s)) continue;
      s = VPNStatus::disconnected;
      lost[id] = hostEnded();
      changed.push_back(id);
    }
    return changed;
  }
};

namespace {

class HostConnection final : public TunnelConnection {
 public:
  HostConnection(std::shared_ptr<HostTunnelManagers::Link> link, std::string id) : link_(std::move(link)), id_(std::move(id)) {}

  // The cached status, never a wait: the controller reads it on its main thread every second.
  // Without a live subscription the cache is refreshed by one request at a time, off this
  // thread; its answer counts from the next read on.
  VPNStatus status() override {
    std::optional<VPNStatus> cached;
    {
      std::lock_guard lk(link_->mu);
      if (auto it = link_->statuses.find(id_); it != link_->statuses.end()) cached = it->second;
    }
    // Done after the lock is released and after the cached value was read, so this call returns
    // the older value even if the refresh is quick.
    if (link_->liveSubscriptions == 0) refresh();
    return cached.value_or(VPNStatus::disconnected);
  }

  void startTunnel(const StartOptions& options) override {
    Json secrets = {{"root", link_->options.secretsRoot}, {"group", link_->options.secretsGroup}};
    link_->request({{"op", "start"}, {"id", id_}, {"options", wire::encode(options)}, {"secrets", secrets}});
    // Noted only once the host has accepted; a failed request throws first and leaves the cache as
    // it was. A push of connecting that follows is then no change, so observers are not called for
    // it.
    link_->note(id_, VPNStatus::connecting);
  }

  // The cache is left alone: the new status comes from the host, by push or refresh.
  void stopTunnel() override { link_->request({{"op", "stop"}, {"id", id_}}); }

  void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) override {
    // Connecting and writing happen on the calling thread, so their failures throw here and reply
    // is not called. After that, failures reach the caller as an empty reply. The shared pointer
    // keeps the socket open until the detached thread is done.
    auto fd = std::make_shared<io::Fd>(link_->connect());
    Json r = {{"op", "message"}, {"id", id_}, {"data", base64::encode(message)}};
    if (!io::writeFrame(fd->fd, wire::serialize(r), wire::frameLimit))
      throw ProviderError(std::string("send: ") + std::strerror(errno), ProviderError::Reason::unreachable);
    auto deadline = io::Clock::now() + link_->options.messageTimeout;
    std::thread([fd, deadline, reply = std::move(reply)] {
      frame::Reader reader(wire::frameLimit);
      std::optional<Bytes> out;
      if (auto f = io::readFrame(fd->fd, reader, deadline)) {
        try {
          auto j = wire::checked(wire::parse(*f));
          if (auto d = j.find("reply"); d != j.end() && d->is_string()) {
            // A reply that is missing, not a string, not valid base64 or of zero length all counts
            // as no data.
            if (auto b = base64::decode(d->get<std::string>()); b && !b->empty()) out = std::move(*b);
          }
        } catch (...) {
        }
      }
      reply(std::move(out));
    }).detach();
  }

  void fetchLastDisconnectError(std::function<void(std::optional<DisconnectError>)> done) override {
    // Captures the link and the id rather than this, because the connection may be destroyed
    // before the host answers.
    std::thread([link = link_, id = id_, done = std::move(done)] {
      std::optional<DisconnectError> out;
      try {
        auto r = link->request({{"op", "lastError"}, {"id", id}});
        if (auto e = r.find("error"); e != r.end() && !e->is_null()) out = wire::decodeError(*e);
      } catch (...) {
      }
      // The host's own error comes first. The noted one serves when the host has none or does not
      // answer, for instance when it ended while the tunnel was up and a new one knows nothing of
      // it.
      if (!out) {
        std::lock_guard lk(link->mu);
        if (auto it = link->lost.find(id); it != link->lost.end()) out = it->second;
      }
      done(std::move(out));
    }).detach();
  }

 private:
  void refresh() {
    // The exchange lets one caller through; while its request runs, further reads start no other.
    // The flag is shared because the thread may outlive this connection.
    if (refreshing_->exchange(true)) return;
    std::thread([link = link_, id = id_, refreshing = refreshing_] {
      try {
        auto r = link->request({{"op", "status"}, {"id", id}});
        auto s = r.find("status");
        // Checked before the cast to the enum: 0 to 5 are taken, while a 7 or a missing status
        // counts as disconnected.
        if (s != r.end() && s->is_number_integer() && s->get<int>() >= 0 && s->get<int>() <= 5)
          link->note(id, VPNStatus(s->get<int>()));
        else
          link->note(id, VPNStatus::disconnected);
      } catch (const ProviderError& e) {
        // A request that got no answer in time is unreachable too, so it also marks every active
        // tunnel as ended, not only this one.
        if (e.reason() == ProviderError::Reason::unreachable) link->hostGone();
      }
      *refreshing = false;
    }).detach();
  }

  std::shared_ptr<HostTunnelManagers::Link> link_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> refreshing_ = std::make_shared<std::atomic<bool>>(false);
};

// One subscriber thread: pushes update the cached statuses; when the host goes away every
// running tunnel counts as ended, and the thread connects again once a second.
class HostSubscription final : public StatusSubscription {
 public:
  HostSubscription(std::shared_ptr<HostTunnelManagers::Link> link, std::function<void(const std::string&)> changed)
      : link_(std::move(link)), changed_(std::move(changed)) {
    // The pipe must exist before the thread starts, since run() polls it.
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw ProviderError("pipe", ProviderError::Reason::unreachable);
    thread_ = std::thread([this] { run(); });
  }
  ~HostSubscription() override {
    // The byte is never read, so the pipe stays readable and any later poll, in listen() or
    // pause(), sees the request to stop.
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    // Callbacks run on this thread, so a callback must not destroy its own subscription: the
    // thread would be joining itself.
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  // False when asked to stop during the wait.
  bool pause(int ms) {
    pollfd p{wake_[0], POLLIN, 0};
    // Zero means the full time passed with nothing written to the pipe.
    return ::poll(&p, 1, ms) == 0;
  }

  void run() {
    bool wasLive = false;
    for (;;) {
      try {
        // The socket lasts for one round; each pass connects and subscribes anew.
        auto fd = link_->connect();
        if (io::writeFrame(fd.fd, wire::serialize(Json{{"op", "subscribe"}}), wire::frameLimit)) listen(fd.fd, wasLive);
      } catch (const ProviderError&) {
      }
      // Undoes the one increment listen() made, so a reconnect does not count this subscription
      // twice.
      if (wasLive) {
        --link_->liveSubscriptions;
        wasLive = false;
      }
      // Also reached when connecting failed. Observers hear of each tunnel once, since the next
      // round finds it already down.
      for (const auto& id : link_->hostGone()) changed_(id);
      if (!pause(1000)) return;
    }
  }

  void listen(int fd, bool& wasLive) {
    frame::Reader reader(wire::frameLimit);
    uint8_t buf[16384];
    for (;;) {
      while (auto f = reader.next()) {
        Json j;
        try {
          j = wire::parse(*f);
          // The answer to the subscribe request. The count rises on the first one only, and if
          // checked() throws, the connection ends without having been counted.
          if (j.contains("ok")) {
            wire::checked(j);
            if (!wasLive) ++link_->liveSubscriptions;
            wasLive = true;
            continue;
          }
          auto id = wire::text(j, "id");
          auto s = j.find("status");
          // A push with an unusable status is skipped, while a frame that cannot be parsed or has
          // no readable id ends the connection.
          if (s == j.end() || !s->is_number_integer() || s->get<int>() < 0 || s->get<int>() > 5) continue;
          // Repeated statuses are not passed on. The callback runs after note() has released the
          // lock, so it may read the status.
          if (link_->note(id, VPNStatus(s->get<int>()))) changed_(id);
        } catch (...) {
          return;
        }
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the socket, so a steady flow of pushes cannot delay a stop.
      if (p[1].revents) return;
      // Must not block even if poll reported data that is no longer there, or the wake pipe would
      // go unwatched; EAGAIN goes back to the poll.
      ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes means the host closed the connection; feed() fails once a frame announces more
      // than the limit.
      if (r <= 0 || !reader.feed({buf, size_t(r)})) return;
    }
  }

  std::shared_ptr<HostTunnelManagers::Link> link_;
  std::function<void(const std::string&)> changed_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

HostTunnelManagers::HostTunnelManagers(Options options) : link_(std::make_shared<Link>(std::move(options))) {}
HostTunnelManagers::~HostTunnelManagers() = default;

TunnelProviderManager HostTunnelManagers::manager(const wire::Configuration& c) {
  TunnelProviderManager m;
  m.identifier = c.id;
  m.providerBundleIdentifier = c.providerBundleIdentifier;
  m.serverAddress = c.serverAddress;
  m.providerConfiguration = c.providerConfiguration;
  m.localizedDescription = c.localizedDescription;
  m.enabled = c.enabled;
  // Each load makes a new connection object, but all those for one id read the same cached status
  // through the link.
  m.connection = std::make_shared<HostConnection>(link_, c.id);
  // Lets status() give the host's value straight away. Observers are not told of a change found
  // this way.
  link_->note(c.id, c.status);
  return m;
}

std::vector<TunnelProviderManager> HostTunnelManagers::loadAll() {
  auto r = link_->request({{"op", "list"}});
  auto list = r.find("configurations");
  // An empty array is a valid answer and gives no managers; only a missing or mistyped list is an
  // error.
  if (list == r.end() || !list->is_array()) throw ProviderError("unreadable reply", ProviderError::Reason::unreadable);
  std::vector<TunnelProviderManager> out;
  try {
    // One configuration that cannot be decoded fails the whole load; no partial list is returned.
    for (const auto& c : *list) out.push_back(manager(wire::decodeConfiguration(c)));
  } catch (const wire::WireError& e) {
    throw ProviderError(e.what(), ProviderError::Reason::unreadable);
  }
  return out;
}

void HostTunnelManagers::save(TunnelProviderManager& m) {
  wire::Configuration c;
  c.id = m.identifier.value_or("");
  c.providerBundleIdentifier = m.providerBundleIdentifier;
  c.serverAddress = m.serverAddress;
  c.providerConfiguration = m.providerConfiguration;
  c.localizedDescription = m.localizedDescription;
  c.enabled = m.enabled;
  Json j = wire::encode(c);
  // A configuration not saved before is sent without an id, and takes the one in the reply. The
  // status is left out because it is the host's to report.
  if (c.id.empty()) j.erase("id");
  j.erase("status");
  auto r = link_->request({{"op", "save"}, {"configuration", j}});
  try {
    // The caller's manager is replaced whole by what the host returned, with a new connection. If
    // decoding throws, it stays as it was, although the host has already answered the save.
    m = manager(wire::decodeConfiguration(r.value("configuration", Json())));
  } catch (const wire::WireError& e) {
    throw ProviderError(e.what(), ProviderError::Reason::unreadable);
  }
}

void HostTunnelManagers::load(TunnelProviderManager& m) {
  if (!m.identifier) throw ProviderError("the configuration was never saved");
  auto r = link_->request({{"op", "load"}, {"id", *m.identifier}});
  try {
    m = manager(wire::decodeConfiguration(r.value("configuration", Json())));
  } catch (const wire::WireError& e) {
    throw ProviderError(e.what(), ProviderError::Reason::unreadable);
  }
}

void HostTunnelManagers::remove(const TunnelProviderManager& m) {
  // Without an identifier the host has nothing to remove, so this is no error, unlike in load().
  if (!m.identifier) return;
  link_->request({{"op", "remove"}, {"id", *m.identifier}});
}

std::unique_ptr<StatusSubscription> HostTunnelManagers::observeStatus(std::function<void(const std::string&)> changed) {
  // The callback runs on the subscription's own thread, and destroying the result waits for that
  // thread to end.
  return std::make_unique<HostSubscription>(link_, std::move(changed));
}

Json HostTunnelManagers::hello() { return link_->request({{"op", "hello"}}); }

}  // namespace nv::platform
