/*
 * Builds and reads the messages by which the application pulls journal lines from the tunnel host.
 * The application makes a message with request(); the host gives it to handle(), which tests
 * prefix, total size, JSON, and then token size and id count. What passes goes to
 * DiagnosticJournal::deliver(), which looks up lines by the token's scope() and answers with an
 * encoded page for decodePage(). The JSON readers check shape and types only, leaving the limits
 * to request() and handle().
 */
#include "clients/linux/Shared/journal/direct_journal.hpp"

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/journal_failure.hpp"
#include "core/base/base64.hpp"
#include "core/net/crypto.hpp"

namespace nv::journal {
namespace {

using app::DecodeError;
using app::Json;

constexpr size_t tokenSize = 32;

// Standard alphabet with padding and nothing else: the platform's decoder allows no line breaks.
Bytes decodeToken(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos) throw DecodeError("The token is not valid Base64.");
  auto bytes = base64::decode(text);
  if (!bytes) throw DecodeError("The token is not valid Base64.");
  return *bytes;
}

}  // namespace

// The same token gives the same text each time, so lines filed by recordSystem() under a scope are
// found again by deliver(), and the table holds the digest instead of the token.
std::optional<std::string> DirectJournal::scope(const Bytes& token) {
  if (token.size() != tokenSize) return std::nullopt;
  auto digest = net::sha256(token);
  return base64::encode(digest);
}

std::string DirectJournal::encode(const Request& request) {
  Json received = Json::array();
  for (const auto& id : request.received) received.push_back(id.upper());
  Json j = {{"token", base64::encode(request.token)}, {"received", std::move(received)}};
  return j.dump();
}

DirectJournal::Request DirectJournal::decodeRequest(std::string_view json) {
  const Json j = app::parseJson(json);
  app::requireObject(j);
  Request r;
  // Only the Base64 form is checked here; a well-formed token of 31 bytes passes and is refused
  // later by handle().
  r.token = decodeToken(app::requireString(j, "token"));
  const Json* received = app::member(j, "received");
  // A null value fails just like a missing key; a request that acknowledges nothing has to send an
  // empty array.
  if (!received) throw DecodeError("No value associated with key \"received\".");
  if (!received->is_array()) throw DecodeError("Expected Array for key \"received\".");
  for (const auto& e : *received) {
    if (!e.is_string()) throw DecodeError("Expected String in \"received\".");
    auto id = app::UUID::parse(e.get<std::string>());
    if (!id) throw DecodeError("Attempted to decode UUID from invalid UUID string.");
    r.received.push_back(*id);
  }
  return r;
}

std::string DirectJournal::encode(const std::vector<Line>& page) {
  Json a = Json::array();
  for (const auto& l : page) a.push_back({{"id", l.id.upper()}, {"stamp", l.stamp}, {"line", l.line}});
  return a.dump();
}

std::vector<DirectJournal::Line> DirectJournal::decodePage(std::string_view json) {
  const Json j = app::parseJson(json);
  if (!j.is_array()) throw DecodeError("Expected to decode Array but found another type.");
  std::vector<Line> page;
  // One unreadable element throws away the whole page, so a caller never gets part of it.
  for (const auto& e : j) {
    app::requireObject(e);
    page.push_back({app::requireUUID(e, "id"), app::requireInt64(e, "stamp"), app::requireString(e, "line")});
  }
  return page;
}

Bytes DirectJournal::request(const Bytes& token, const std::vector<app::UUID>& received) {
  if (token.size() != tokenSize || received.size() > pageSize) throw JournalFailure::storage();
  auto json = encode(Request{token, received});
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

bool DirectJournal::handle(const Bytes& message, Reply reply) {
  // The size is compared first, so std::equal never reads past the end of a shorter message.
  if (message.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), message.begin())) return false;
  // Tested before parsing, so an oversized message costs no JSON work. It did carry the prefix, so
  // the result is true and the reply is empty.
  if (message.size() > requestLimit) {
    reply(std::nullopt);
    return true;
  }
  Request request;
  try {
    // The view points into message, but decodeRequest copies the token and ids out, so the queued
    // delivery does not depend on message staying alive.
    request = decodeRequest(std::string_view(reinterpret_cast<const char*>(message.data()) + prefix.size(),
                                             message.size() - prefix.size()));
  } catch (const DecodeError&) {
    reply(std::nullopt);
    return true;
  } catch (const Json::exception&) {
    reply(std::nullopt);
    return true;
  }
  // The byte limit does not imply the id limit: a compact request with 17 ids takes only 743
  // bytes.
  if (request.token.size() != tokenSize || request.received.size() > pageSize) {
    reply(std::nullopt);
    return true;
  }
  DiagnosticJournal::deliver(std::move(request), std::move(reply));
  return true;
}

}  // namespace nv::journal
