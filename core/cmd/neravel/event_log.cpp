/*
 * Turns reports from the connect, the supervisor and the path checks into key-value events and
 * hands them to the host as JSON. Reports go through push() into a bounded queue, and drain()
 * empties it, adding summaries of counters that have changed. The attempt number raised by state()
 * is stamped on later carrier, path check and ping events, which ties them to the latest dial. One
 * mutex covers the queue and the summary bookkeeping.
 */
#include "core/cmd/neravel/event_log.hpp"

#include "core/base/json_writer.hpp"
#include "core/failure.hpp"

namespace nv::host {
using namespace std::chrono_literals;

std::string encodeEvents(const std::vector<EngineEvent>& events) {
  JsonWriter w;
  w.beginArray();
  for (const auto& e : events) {
    w.beginObject();
    // The map yields its keys in sorted order, and the visit picks the writer's overload for the
    // type held. An empty list of events comes out as "[]".
    for (const auto& [k, v] : e) {
      w.key(k);
      std::visit([&](const auto& x) { w.value(x); }, v);
    }
    w.endObject();
  }
  w.endArray();
  return w.take();
}

EventLog::EventLog(bool automatic, Sampler sample) : automatic_(automatic), sample_(std::move(sample)) {}

void EventLog::push(EngineEvent e) {
  std::lock_guard lk(mu_);
  // Drops the oldest event to make room, so a host that stops reading loses history rather than
  // growing the queue.
  if (log_.size() >= kMaxLogEvents) log_.pop_front();
  log_.push_back(std::move(e));
}

void EventLog::carrier(core::Transport transport, const std::string& phase, const std::string& trace,
                       std::chrono::milliseconds elapsed, const Error& err) {
  EngineEvent e{{"event", std::string("carrier")},
                {"phase", phase},
                {"transport", std::string(core::transportWord(transport))},
                {"result", core::connectionResult(err)},
                {"attempt", attempt_.load()},
                {"ms", int64_t(elapsed.count())}};
  if (phase == "admitted" && trace.size() == 24) e["trace"] = trace;
  if (auto status = httpStatus(err)) e["http_status"] = int64_t(*status);
  push(std::move(e));
}

void EventLog::state(core::SupervisorState state, const Error& err) {
  auto now = std::chrono::steady_clock::now();
  // The timer restarts before ms is computed, so a dialing event reports 0 and the states after it
  // report the time since that dial.
  if (state == core::SupervisorState::dialing) {
    stateTimer_ = now;
    attempt_.fetch_add(1);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - stateTimer_);
  EngineEvent e{{"event", std::string("state")},
                {"phase", core::stateWord(state)},
                {"result", core::connectionResult(err)},
                {"attempt", attempt_.load()},
                {"ms", int64_t(ms.count())}};
  if (state == core::SupervisorState::blocked) {
    if (auto status = httpStatus(err)) e["http_status"] = int64_t(*status);
    if (automatic_ && core::CanTryNext(err)) e["can_try_next"] = true;
  }
  push(std::move(e));
}

void EventLog::pathCheck(core::PathVerdict verdict) {
  push({{"event", std::string("path_check")},
        {"result", core::pathVerdictWord(verdict)},
        {"attempt", attempt_.load()}});
}

void EventLog::ping(std::optional<std::chrono::nanoseconds> rtt, bool ok) {
  EngineEvent e{{"event", std::string("ping")}, {"attempt", attempt_.load()}};
  e["result"] = std::string(ok ? "ok" : "unavailable");
  if (ok && rtt) e["ms"] = int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count());
  push(std::move(e));
}

// The caller must hold mu_. Unless forced, a summary appears only when its counters differ from
// those last reported; recent_ starts at zero, so an idle engine adds none.
std::vector<EngineEvent> EventLog::summariesLocked(bool force) {
  std::vector<EngineEvent> out;
  // Runs with mu_ held, so the sampler must not call back into the log's locking methods: the
  // mutex isn't recursive and that would deadlock.
  Counters now = sample_();
  const auto& routes = now.routes;
  if (force || routes != recent_.routes) {
    recent_.routes = routes;
    out.push_back({{"event", std::string("routing")},
                   {"phase", std::string("summary")},
                   {"direct_tcp", routes[0]},
                   {"direct_udp", routes[1]},
                   {"direct_dns", routes[2]},
                   {"vpn_dns", routes[3]},
                   {"vpn_packets", routes[4]}});
  }
  const auto& traffic = now.traffic;
  if (force || traffic != recent_.traffic) {
    recent_.traffic = traffic;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    EngineEvent e{{"event", std::string("traffic")},
                  {"phase", std::string("summary")},
                  {"ms", int64_t(ms.count())},
                  {"tun_read_packets", traffic[0]},
                  {"tun_read_bytes", traffic[1]},
                  {"tun_write_packets", traffic[2]},
                  {"tun_write_bytes", traffic[3]}};
    if (traffic[4]) e["tun_write_dropped"] = traffic[4];
    out.push_back(std::move(e));
  }
  return out;
}

std::string EventLog::drain() {
  std::lock_guard lk(mu_);
  std::vector<EngineEvent> out(std::make_move_iterator(log_.begin()), std::make_move_iterator(log_.end()));
  log_.clear();
  auto now = std::chrono::steady_clock::now();
  // The first drain samples at once, later ones at least 60 s after the last sample: drains at 0,
  // 59 and 60 s sample at 0 and 60. The time is recorded even if no counter changed.
  if (!sampled_ || now - *sampled_ >= 60s) {
    sampled_ = now;
    for (auto& s : summariesLocked(false)) out.push_back(std::move(s));
  }
  return encodeEvents(out);
}

std::string EventLog::finish() {
  std::lock_guard lk(mu_);
  return encodeEvents(summariesLocked(true));
}

}  // namespace nv::host
