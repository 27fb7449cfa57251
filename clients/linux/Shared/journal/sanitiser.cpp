/*
 * Turns an event name and its text fields into one line of JSON, letting through only what the
 * lists and rules here accept. cleanLine refuses an unknown event, passes each field through
 * cleanField, then sets the event and the time itself and hands the object to json. A field that
 * no rule accepts is left out without failing the line. stamp and utcText both round down to the
 * millisecond, so a row's number and its text agree. The only shared state is the word lists,
 * built at first use and only read afterwards.
 */
#include "clients/linux/Shared/journal/sanitiser.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <set>

#include "core/base/json_writer.hpp"

namespace nv::journal {
namespace {

using Words = std::set<std::string_view, std::less<>>;

// The lists are never destroyed: the journal's queue may still clean a line while the process
// exits and its static objects go.
const Words& events() {
  // The views point at string literals, which live as long as the process. Initialisation of a
  // local static is thread-safe, so the first call may come from any thread.
  static const Words& w = *new Words{
      "ui_enrollment", "ui_open", "ui_help", "ui_profile", "ui_import", "ui_command", "ui_export", "ui_diagnostics",
      "account_https",
      "vpn_service", "vpn_tun", "vpn_network", "vpn_bridge", "vpn_carrier", "vpn_recovery", "vpn_routing",
      "vpn_traffic", "vpn_ping",
  };
  return w;
}

// Keys whose values are non-negative integers.
const Words& counts() {
  static const Words& w = *new Words{
      "attempt", "candidates", "session", "ms", "mtu", "dns_count", "wait_ms", "http_status",
      "tun_read_packets", "tun_read_bytes", "tun_write_packets", "tun_write_bytes",
      "vpn_packets", "vpn_dns", "direct_dns", "direct_tcp", "direct_udp", "available_memory_bytes",
  };
  return w;
}

// Keys whose values are words from a fixed set.
const std::map<std::string_view, Words, std::less<>>& values() {
  // A word counts only under its own key: "profile" is accepted for operation, kind and result,
  // but not for phase.
  static const auto& w = *new std::map<std::string_view, Words, std::less<>>{
      {"operation", {"balance", "subscription", "catalog", "profile", "code", "sign_in", "payment", "logout"}},
      {"phase", {"received", "opened", "requested", "selected", "cancelled", "reviewed", "saved", "removed",
                 "failed", "missing", "loaded", "start", "stop", "created", "online", "dialing", "backoff",
                 "blocked", "stopped", "wake", "established", "begin", "admitted", "fallback", "summary",
                 "closed", "ready", "available", "lost", "observing", "invalid", "updated", "check"}},
      {"kind", {"profile", "pem", "connect", "disconnect", "view", "share"}},
      {"result", {"ok", "error", "connection", "certificate", "ech", "admission", "policy", "dns", "bridge",
                  "device", "profile", "timeout", "unavailable", "protect", "closed", "eof", "refused", "reset",
                  "unreachable", "io", "mtu", "quic_version", "quic_reset", "quic_negotiation", "healthy",
                  "unresponsive", "unsupported"}},
      {"stage", {"prepare", "read", "parse", "certificate", "dns", "address", "core_check", "keystore", "storage"}},
      {"transport", {"h2", "h3", "h3-h2"}},
      {"family", {"ipv4", "ipv6", "dual"}},
      {"link", {"wifi", "cellular", "ethernet", "other"}},
  };
  return w;
}

constexpr size_t maxValueBytes = 32;
constexpr size_t traceBytes = 24;

// Exactly 24 lower-case hexadecimal digits; an upper-case letter or any other length is refused.
bool isTrace(std::string_view v) {
  return v.size() == traceBytes &&
         std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The value a field contributes to the line, if any; the first matching rule decides.
std::optional<JsonValue> cleanField(std::string_view event, const Fields& fields, std::string_view key,
                                    std::string_view value) {
  // Checked before any rule, so an overlong value is dropped whatever its key, even a number with
  // many leading zeros.
  if (value.size() > maxValueBytes) return std::nullopt;
  if (key == "url_error" && event == "account_https") {
    // "-1001" is kept as a number, while "0" and "-4000" match nothing further down and are
    // dropped.
    if (auto n = parseNumber(value); n && *n >= -3999 && *n <= -1) return JsonValue(*n);
  }
  // A value that isn't a non-negative number falls through, but no count key has a word list, so
  // it ends as nothing.
  if (counts().contains(key)) {
    if (auto n = parseNumber(value); n && *n >= 0) {
      // Narrower than the other counts: 599 is kept and 600 is dropped.
      if (key == "http_status" && (*n < 100 || *n > 599)) return std::nullopt;
      return JsonValue(*n);
    }
  }
  if (auto it = values().find(key); it != values().end() && it->second.contains(value))
    return JsonValue(std::string(value));
  if (key == "trace" && event == "vpn_carrier") {
    // The rule depends on a sibling field: the same value is dropped if the event's phase is
    // absent or is not "admitted".
    auto phase = fields.find("phase");
    if (phase != fields.end() && phase->second == "admitted" && isTrace(value)) return JsonValue(std::string(value));
  }
  return std::nullopt;
}

}  // namespace

int64_t stamp(Time t) {
  // floor rounds toward the past even before 1970, where a plain cast would round toward zero:
  // half a millisecond before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string utcText(Time t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  // Rounding down to the day leaves a remainder from 0 up to 24 hours, so the time of day is never
  // negative.
  auto day = floor<days>(ms);
  year_month_day ymd(day);
  hh_mm_ss hms(ms - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()), int(hms.subseconds().count()));
  return buf;
}

// Takes one optional sign and then decimal digits alone. Spaces, fractions, a lone sign and values
// outside 64 bits give nothing; leading zeros are allowed.
std::optional<int64_t> parseNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate toward the negative side, which holds one more value.
  int64_t v = 0;
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests for overflow before it can happen. Division rounds toward zero, so for d = 8 the limit
    // is -922337203685477580 and the lowest value is still reachable, while for d = 9 it is one
    // higher and the step is refused.
    if (v < (lowest + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // 9223372036854775808 without a minus sign has no positive 64-bit form, and negating it would
  // overflow.
  if (v == lowest) return std::nullopt;
  return -v;
}

bool allowedEvent(std::string_view event) { return events().contains(event); }

// Nothing is returned only for a refused event. If every field is dropped, the line still records
// the event and its time.
std::optional<std::string> cleanLine(std::string_view event, const Fields& fields, Time time) {
  if (!allowedEvent(event)) return std::nullopt;
  JsonObject object;
  for (const auto& [key, value] : fields) {
    if (auto v = cleanField(event, fields, key, value)) object.emplace(key, std::move(*v));
  }
  // The line's own members; no field can supply them.
  object.insert_or_assign("event", std::string(event));
  object.insert_or_assign("utc", utcText(time));
  return json(object);
}

// Filters nothing itself, so callers must pass values that are already cleaned. Members are
// written in the object's own order.
std::string json(const JsonObject& object) {
  JsonWriter w(JsonStyle{.htmlEscape = false, .escapeSlash = true});
  w.beginObject();
  for (const auto& [key, value] : object) {
    // visit picks the writer's overload by the type held, so numbers are written bare and strings
    // are quoted.
    w.key(key);
    std::visit([&](const auto& v) { w.value(v); }, value);
  }
  w.endObject();
  return w.take();
}

}  // namespace nv::journal
