/*
 * Keeps the tunnel's status record and moves it to and from JSON. changePhase sets the phase and
 * starts a ping measurement on "online"; finishPing then settles it once, and label turns the
 * result into Russian display text. encode and decode mirror each other, with writePing and
 * readPing handling the nested ping object, so a change to one direction needs the same change in
 * the other.
 */
#include "clients/linux/Shared/profiles/tunnel_status.hpp"

#include "clients/linux/Shared/common/json_decode.hpp"
#include "core/base/json_writer.hpp"

namespace nv::app {
namespace {

constexpr JsonStyle kStyle{.htmlEscape = false, .escapeSlash = true};

void writePing(JsonWriter& w, const TunnelPing& p) {
  w.beginObject();
  switch (p.kind()) {
    case TunnelPing::Kind::measured: w.key("measured").beginObject().field("_0", p.milliseconds()).endObject(); break;
    case TunnelPing::Kind::measuring: w.key("measuring").beginObject().endObject(); break;
    case TunnelPing::Kind::unavailable: w.key("unavailable").beginObject().endObject(); break;
  }
  w.endObject();
}

TunnelPing readPing(const Json& j) {
  if (!j.is_object()) throw DecodeError("Expected to decode Dictionary for key \"ping\".");
  const char* found = nullptr;
  int cases = 0;
  for (const char* k : {"measured", "measuring", "unavailable"}) {
    if (j.contains(k)) {
      found = k;
      ++cases;
    }
  }
  // A ping with both "measured" and "unavailable" counts 2 and {"other":{}} counts 0; both stop
  // here, before found, still null at 0, is used.
  if (cases != 1) throw DecodeError("Invalid number of keys found, expected one.");
  const Json& body = j.at(found);
  if (!body.is_object()) throw DecodeError(std::string("Expected to decode Dictionary for key \"") + found + "\".");
  std::string_view k = found;
  if (k == "measured") return TunnelPing::measured(requireInt64(body, "_0"));
  if (k == "measuring") return TunnelPing::measuring();
  return TunnelPing::unavailable();
}

}  // namespace

std::string TunnelPing::label() const {
  switch (kind_) {
    // Milliseconds are whole, so 0 is shown as "<1" while 37 is shown as is.
    case Kind::measured: return ms_ == 0 ? "Пинг: <1 мс" : "Пинг: " + std::to_string(ms_) + " мс";
    case Kind::measuring: return "Измеряем пинг…";
    case Kind::unavailable: return "Пинг недоступен";
  }
  return "";
}

void TunnelStatus::changePhase(std::string_view next) {
  // The copy is made before the assignment, so next may be a view of phase itself.
  phase = std::string(next);
  keyRejected.reset();
  canTryNext.reset();
  httpStatus.reset();
  // This also runs when the phase already was "online", so repeating the call starts a new
  // measurement.
  if (phase == "online")
    ping = TunnelPing::measuring();
  else
    ping.reset();
}

void TunnelStatus::finishPing(std::optional<int64_t> milliseconds) {
  // An absent ping differs from measuring too. After finishPing(0), a later finishPing(40) stops
  // here and measured(0) stays.
  if (phase != "online" || ping != TunnelPing::measuring()) return;
  if (!milliseconds || *milliseconds < 0)
    ping = TunnelPing::unavailable();
  else
    ping = TunnelPing::measured(*milliseconds);
}

std::string TunnelStatus::encode() const {
  JsonWriter w(kStyle);
  w.beginObject().field("phase", phase).field("transport", transport);
  if (ping) {
    w.key("ping");
    writePing(w, *ping);
  }
  w.fieldOpt("keyRejected", keyRejected);
  if (resolvedID) w.field("resolvedID", resolvedID->upper());
  w.fieldOpt("canTryNext", canTryNext);
  w.fieldOpt("httpStatus", httpStatus);
  if (requestID) w.field("requestID", requestID->upper());
  w.endObject();
  return w.take();
}

TunnelStatus TunnelStatus::decode(std::string_view text) {
  Json j = parseJson(text);
  requireObject(j);
  TunnelStatus s;
  s.phase = requireString(j, "phase");
  s.transport = requireString(j, "transport");
  if (const Json* p = member(j, "ping")) s.ping = readPing(*p);
  s.keyRejected = optionalBool(j, "keyRejected");
  s.resolvedID = optionalUUID(j, "resolvedID");
  s.canTryNext = optionalBool(j, "canTryNext");
  if (const Json* h = member(j, "httpStatus")) s.httpStatus = asInt64(*h, "httpStatus");
  s.requestID = optionalUUID(j, "requestID");
  return s;
}

}  // namespace nv::app
