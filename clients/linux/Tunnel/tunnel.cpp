/*
 * Captures the host's traffic in a TUN device and exchanges it with an engine reached through the
 * NV calls by a numeric handle. start() picks a physical interface, then sets up device, routes
 * and resolver, and teardown() undoes them from leftover_, which lists routes and resolver before
 * they are touched. Each engine gets a reader thread, a TunFeed and an event thread; startEngine()
 * begins them and stopEngine() ends them, so retry() can swap the engine while device and path
 * watcher stay. The event thread turns engine reports into status_ and vpn_, both guarded by
 * statusMu_.
 */
#include "clients/linux/Tunnel/tunnel.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "core/cmd/neravel/neravel.h"

namespace nv::tunnel {

using Json = nlohmann::json;
using platform::VPNStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Frames a read of the device takes before the packets go to the engine.
constexpr size_t kReads = 16;
// Room for the bursts of a fast sender in the device's queue towards us.
constexpr unsigned kDeviceQueue = 1000;
// watchEvents() sleeps this long between two calls of NVEvents, so a report can wait about 200 ms
// before it is seen.
constexpr auto kEventsEvery = std::chrono::milliseconds(200);

// Makes an eventfd readable. The watchers poll it without reading it, so one write stays visible
// to a thread that reaches its poll later. A descriptor of -1 is skipped, which lets stopEngine()
// run when no engine was started.
void signal(int fd) {
  uint64_t one = 1;
  if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
  }
}

// True when the system runs without IPv6, so that IPv6 has no way out to capture.
bool ipv6Off() {
  // A file that cannot be opened or parsed counts as off, since a kernel without IPv6 has no such
  // entry.
  std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  int v = 0;
  return !f || !(f >> v) || v == 1;
}

// Journal fields are strings: true becomes "1" and 42 becomes "42". A JSON string is taken bare,
// because dump() would put quotes round it.
std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

}  // namespace

Tunnel::Tunnel(const HostSettings& settings, LeftoverRecord& record, Events events)
    : settings_(settings), record_(record), events_(std::move(events)) {}

Tunnel::~Tunnel() { stop(); }

void Tunnel::record(const std::string& event, std::map<std::string, std::string, std::less<>> fields) {
  journal::DiagnosticJournal::recordSystem(spec_.owner, event, std::move(fields));
}

void Tunnel::setStatus(VPNStatus s) {
  {
    // The lock ends before the callback runs, so that a callback which calls statusReply() does
    // not wait on a mutex its own thread holds.
    std::lock_guard lk(statusMu_);
    if (vpn_ == s) return;
    vpn_ = s;
  }
  if (events_.status) events_.status(s);
}

void Tunnel::start(const TunnelSpec& spec) {
  spec_ = spec;
  up_ = true;
  try {
    netlink_ = std::make_unique<Netlink>();
    // The physical interface, as the host's own observer sees it; the TUN device is never one.
    pathSource_ = std::make_unique<path::NetlinkPathSource>();
    // Reports already at hand are tried first; after that each poll waits only for what is left of
    // pathWait. A choice with index 0 names no interface and keeps the loop going.
    auto until = Clock::now() + settings_.pathWait;
    for (;;) {
      if (auto change = pathState_.all(pathSource_->reports()); change && change->index != 0) {
        index_ = change->index;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("no physical network interface");
      pollfd p{pathSource_->fd(), POLLIN, 0};
      if (::poll(&p, 1, int(left)) > 0) pathSource_->process();
    }

    leftover_ = Leftover{spec.uid, spec.configuration, {}, {}, {}};
    // Written before the device exists and again below with its name, which is known only once the
    // device has been made from the pattern.
    record_.write(leftover_);
    device_ = std::make_unique<tun::TunDevice>(settings_.linkPattern, tun::DeviceOptions{.queueLength = kDeviceQueue});
    leftover_.link = device_->name();
    record_.write(leftover_);
    configureDevice(spec);

    // The plan is recorded before it is applied, so teardown() can restore the resolver even when
    // applyResolver() throws halfway.
    leftover_.resolver = planResolver(settings_.resolver, device_->name(), settings_.resolvers);
    record_.write(leftover_);
    applyResolver(leftover_.resolver, settings_.resolver, settings_.resolvers);

    startEngine(spec);
    pathWake_ = ::eventfd(0, EFD_CLOEXEC);
    // Until this thread starts, start() alone uses pathSource_ and pathState_; from here on the
    // watcher does. Neither has a lock.
    path_ = std::thread([this] { watchPath(); });
    std::string family = spec.addresses.size() > 1 ? "dual" : (!spec.addresses.empty() && spec.addresses[0].is6() ? "ipv6" : "ipv4");
    record("vpn_service", {{"phase", "start"}, {"result", "ok"}});
    record("vpn_tun", {{"phase", "created"}, {"mtu", std::to_string(spec.mtu)}, {"family", family}});
    // The start is complete: the system sees the tunnel up from here on, as once a packet
    // tunnel's start completes, and the engine's own state travels in the status reply. The
    // application asks for that reply only while the tunnel is up, so a refusal before the
    // first "online" reaches it too.
    bool started = false;
    {
      // The event thread already runs and may have set a status. Only connecting is moved on, so a
      // reasserting that came in meanwhile is not overwritten.
      std::lock_guard lk(statusMu_);
      if (vpn_ == VPNStatus::connecting) {
        vpn_ = VPNStatus::connected;
        started = true;
      }
    }
    if (started && events_.status) events_.status(VPNStatus::connected);
  } catch (...) {
    record("vpn_service", {{"phase", "failed"}, {"result", "device"}});
    teardown();
    throw;
  }
}

void Tunnel::configureDevice(const TunnelSpec& spec) {
  link_ = netlink_->linkIndex(device_->name());
  if (link_ == 0) throw std::runtime_error("the TUN device has no link");
  netlink_->bringUp(link_, spec.mtu);
  for (const auto& a : spec.addresses) netlink_->addAddress(link_, a);
  // The whole list is recorded before the first route is added, so that a failure partway leaves
  // none unlisted.
  leftover_.routes = captureRoutes(link_, spec.addresses);
  record_.write(leftover_);
  for (const auto& r : leftover_.routes) {
    try {
      netlink_->addRoute(r);
    } catch (...) {
      // Only an IPv6 route on a host without IPv6 may fail. Any other failure would leave traffic
      // outside the tunnel, so it ends the start or retry.
      if (!(r.destination.addr().is6() && ipv6Off())) throw;
    }
  }
}

void Tunnel::startEngine(const TunnelSpec& spec) {
  // The engine takes C strings, and the launch bytes need not end in a zero; the copy supplies
  // one.
  std::string launch(spec.launch.begin(), spec.launch.end());
  std::string state = spec.stateDir.string();
  uint64_t engine = 0;
  if (spec.automatic) {
    std::string id = spec.automatic->id.lower();
    engine = NVStartAutomatic(launch.c_str(), index_, state.c_str(), id.c_str(), spec.automatic->name.c_str(),
                              settings_.startupWindowMs);
  } else {
    engine = NVStart(launch.c_str(), index_, state.c_str());
  }
  if (engine == 0) throw std::runtime_error("the engine refused the launch request");
  {
    // Reset before the new engine's threads exist, so that none of its reports is wiped. The lock
    // is for statusReply(), which may be called from another thread.
    std::lock_guard lk(statusMu_);
    status_ = app::TunnelStatus();
    if (spec.automatic) status_.resolvedID = spec.automatic->id;
    everOnline_ = false;
  }
  engineEnded_ = false;
  engine_ = engine;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // The threads get the handle by value, because stopEngine() zeroes engine_ while they still run.
  // engine_ and wake_ must be set by now, as the threads read both.
  in_ = std::thread([this, engine] { pumpIn(engine); });
  out_ = std::make_unique<tun::TunFeed>(
      *device_, spec.mtu,
      [engine](std::span<uint8_t> into) { return NVRead(engine, into.data(), int32_t(into.size())); }, "tun-writer");
  events_thread_ = std::thread([this, engine] { watchEvents(engine); });
}

void Tunnel::stopEngine() {
  // Zeroing the handle first breaks off the repeated tries in pumpIn(), so the join below does not
  // have to wait them out.
  uint64_t engine = engine_.exchange(0);
  signal(wake_);
  // The reader is joined before NVStop, so NVInput is not called on a handle that has been
  // stopped.
  if (in_.joinable()) in_.join();
  if (engine) NVStop(engine);  // also ends the feed's reader waiting in NVRead
  out_.reset();
  if (events_thread_.joinable()) events_thread_.join();
  // Closed only after both threads that poll it are gone; otherwise the number could be reused for
  // another file under them.
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

void Tunnel::teardown() {
  // The engine's threads and feed use the device, so they must end before it is released below.
  stopEngine();
  signal(pathWake_);
  // The watcher reads pathSource_ and polls pathWake_, so it has to be gone before either is.
  if (path_.joinable()) path_.join();
  if (pathWake_ >= 0) ::close(pathWake_);
  pathWake_ = -1;
  pathSource_.reset();
  // The resolver first, so that nothing asks a resolver that is about to go.
  restoreResolver(leftover_.resolver, settings_.resolver);
  if (netlink_) {
    // Failures are passed over: the list may name routes that were never added, and one failure
    // must not keep the others in place.
    for (const auto& r : leftover_.routes) {
      try {
        netlink_->deleteRoute(r);
      } catch (...) {
      }
    }
  }
  device_.reset();  // the device goes with its descriptor
  netlink_.reset();
  leftover_ = Leftover{};
  // Cleared last, so that a process that dies during the teardown still leaves the record behind.
  record_.clear();
}

void Tunnel::stop() {
  // Makes a second call return at once, as when the destructor follows an explicit stop().
  if (!up_) return;
  up_ = false;
  teardown();
  record("vpn_service", {{"phase", "stop"}, {"result", "ok"}});
}

void Tunnel::retry(const TunnelSpec& spec) {
  stopEngine();
  try {
    // An unchanged MTU and address list leaves the device alone. Otherwise the old addresses are
    // taken from spec_, which is why spec_ is replaced only after this block.
    if (spec.mtu != spec_.mtu || spec.addresses != spec_.addresses) {
      for (const auto& a : spec_.addresses) netlink_->deleteAddress(link_, a);
      configureDevice(spec);
    }
    auto owner = spec_.owner;
    spec_ = spec;
    // A new spec without an owner keeps the former one, so the journal entries stay in the same
    // scope.
    if (!spec_.owner) spec_.owner = owner;
    startEngine(spec_);
    // Lifts a reasserting left by the former engine; everOnline_ is false again, so the new one
    // counts as connected until it has been online and dropped out.
    setStatus(VPNStatus::connected);
    record("vpn_service", {{"phase", "start"}, {"result", "ok"}});
  } catch (...) {
    stop();
    throw;
  }
}

std::string Tunnel::statusReply() {
  std::lock_guard lk(statusMu_);
  return status_.encode();
}

// TUN -> engine, the kernel's large segments cut to the MTU first. A full engine queue turns
// the packet away; the pump tries again briefly, as the engine's queue drains within
// microseconds under load, before it gives the packet up.
void Tunnel::pumpIn(uint64_t engine) {
  pthread_setname_np(pthread_self(), "tun-reader");
  tun::PacketBuffer packets;
  for (;;) {
    packets.clear();
    if (!device_->read(packets, kReads)) return;
    if (packets.empty()) {
      if (!device_->waitReadable(wake_)) return;
      continue;
    }
    for (size_t i = 0; i < packets.size(); ++i) {
      auto p = packets[i];
      int32_t r = NVInput(engine, p.data(), int32_t(p.size()));
      // 200 tries 50 microseconds apart hold a packet for at least 10 ms. If the queue is still
      // full, r stays 0 and the loop drops the packet and takes the next.
      for (int tries = 0; r == 0 && tries < 200 && engine_ == engine; ++tries) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        r = NVInput(engine, p.data(), int32_t(p.size()));
      }
      if (r < 0) {
        // The engine ended; wait to be told to stop.
        pollfd w{wake_, POLLIN, 0};
        ::poll(&w, 1, -1);
        return;
      }
    }
  }
}

void Tunnel::watchEvents(uint64_t engine) {
  for (;;) {
    if (char* ev = NVEvents(engine)) {
      std::string text = ev;
      NVFree(ev);
      apply(text, engine);
    }
    // Checked after apply(), which sets the flag, so a "stopped" is announced in the same round
    // and the thread ends.
    if (engineEnded_) {
      platform::DisconnectError e{"neravel.tunnel", "engine", "The tunnel engine ended."};
      if (events_.ended) events_.ended(e);
      return;
    }
    pollfd p{wake_, POLLIN, 0};
    // Only a timeout, result 0, goes round again; a signalled wake_ ends the thread.
    if (::poll(&p, 1, int(kEventsEvery.count())) != 0) return;
  }
}

void Tunnel::apply(const std::string& events, uint64_t engine) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is no array, so the
  // batch is ignored.
  auto list = Json::parse(events, nullptr, false);
  if (!list.is_array()) return;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    std::string kind = e.value("event", "");
    std::map<std::string, std::string, std::less<>> fields;
    for (const auto& [k, v] : e.items())
      if (k != "event") fields[k] = text(v);
    if (kind == "state") {
      std::string phase = e.value("phase", "");
      record("vpn_recovery", fields);
      if (phase == "stopped") {
        // After stopEngine() has zeroed engine_ the handles differ, so a "stopped" brought about
        // by our own NVStop is not reported as the engine's own end.
        if (engine_ == engine) engineEnded_ = true;
        continue;
      }
      VPNStatus next;
      {
        std::lock_guard lk(statusMu_);
        status_.changePhase(phase);
        if (phase == "blocked") {
          if (auto h = e.find("http_status"); h != e.end() && h->is_number_integer()) status_.httpStatus = h->get<int64_t>();
          if (e.value("result", "") == "admission") status_.keyRejected = true;
          if (e.value("can_try_next", false)) {
            status_.canTryNext = true;
            status_.requestID = app::UUID::random();
          }
        }
        if (phase == "online") everOnline_ = true;
        // Before the first "online" a "blocked" still gives connected; after it, the same phase
        // gives reasserting until the next "online".
        next = phase == "online" || !everOnline_ ? VPNStatus::connected : VPNStatus::reasserting;
      }
      setStatus(next);
    } else if (kind == "carrier") {
      record("vpn_carrier", fields);
      if (e.value("phase", "") == "admitted") {
        std::lock_guard lk(statusMu_);
        status_.transport = e.value("transport", "");
      }
    } else if (kind == "ping") {
      record("vpn_ping", fields);
      // Stays empty for a failed ping or one without a whole number of ms; finishPing() is called
      // either way.
      std::optional<int64_t> ms;
      if (e.value("result", "") == "ok")
        if (auto m = e.find("ms"); m != e.end() && m->is_number_integer()) ms = m->get<int64_t>();
      std::lock_guard lk(statusMu_);
      status_.finishPing(ms);
    } else if (kind == "path_check") {
      fields["phase"] = "check";
      record("vpn_network", fields);
    } else if (kind == "routing") {
      record("vpn_routing", fields);
    } else if (kind == "traffic") {
      record("vpn_traffic", fields);
    }
  }
}

void Tunnel::watchPath() {
  for (;;) {
    pollfd p[2] = {{pathSource_->fd(), POLLIN, 0}, {pathWake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the path source, so a stop wins over a change that is waiting too.
    if (p[1].revents) return;
    if (!pathSource_->process()) continue;
    auto change = pathState_.all(pathSource_->reports());
    if (!change) continue;
    if (change->action == path::PhysicalPathAction::switchPath) {
      // Kept as well as passed on, because a later retry() starts its engine on this index. Index
      // 0 is journalled as "lost".
      index_ = change->index;
      NVPath(engine_, change->index);
      record("vpn_network", {{"phase", change->index ? "updated" : "lost"}, {"link", change->linkName.value_or("other")}});
    } else {
      NVCheckPath(engine_);
      record("vpn_network", {{"phase", "check"}, {"link", change->linkName.value_or("other")}});
    }
  }
}

}  // namespace nv::tunnel
