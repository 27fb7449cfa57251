/*
 * Turns the sign-in state into JSON text and back, and derives from it the selection mode and the
 * scope string of a paid server. encode and decode mirror each other key by key, so a new field
 * must be added to both. Optional members are written only when set, which keeps "unknown"
 * distinct from false or empty across a save and a load.
 */
#include "clients/linux/App/account/session.hpp"

#include "core/base/base64.hpp"

namespace nv::app {

AccountSession::SelectionMode AccountSession::selectionMode() const {
  // manual is tested first, so it wins even when a serverID is still stored.
  if (manual) return SelectionMode::imported;
  if (serverID) return SelectionMode::fixed;
  return SelectionMode::automatic;
}

std::optional<std::string> AccountSession::scope() const {
  // A scope needs both identifiers, and a manual session has none even if both are set.
  if (manual || !subscriptionID || !serverID) return std::nullopt;
  return scope(*serverID, *subscriptionID);
}

std::string AccountSession::scope(const UUID& server, const UUID& subscription) const {
  // User 7 gives "7/<subscription>/<server>", with both identifiers in lower case. Changing the
  // order or the case would yield different scope strings for the same server.
  return std::to_string(userID) + "/" + subscription.lower() + "/" + server.lower();
}

std::string AccountSession::encode() const {
  Json j{{"token", token}, {"userID", userID}, {"label", label}, {"manual", manual}};
  if (subscriptionID) j["subscriptionID"] = subscriptionID->upper();
  if (serverID) j["serverID"] = serverID->upper();
  if (subscriptionDenied) j["subscriptionDenied"] = *subscriptionDenied;
  if (catalogWarningAcknowledged) j["catalogWarningAcknowledged"] = *catalogWarningAcknowledged;
  if (audience) j["audience"] = *audience;
  if (cachedAccount) j["cachedAccount"] = cachedAccount->encode();
  // An empty list is still written, as [], so it loads as a known empty list and not as an absent
  // one.
  if (cachedServers) {
    Json arr = Json::array();
    for (const auto& s : *cachedServers) arr.push_back(s.encode());
    j["cachedServers"] = arr;
  }
  if (rejectedKeys) {
    Json obj = Json::object();
    // JSON has no byte type, so each key's bytes are stored as Base64 text.
    for (const auto& [id, bytes] : *rejectedKeys) obj[id.upper()] = base64::encode(bytes);
    j["rejectedKeys"] = obj;
  }
  return j.dump();
}

AccountSession AccountSession::decode(std::string_view text) {
  Json j = parseJson(text);
  requireObject(j);
  AccountSession s;
  s.token = requireString(j, "token");
  s.userID = requireInt64(j, "userID");
  s.label = requireString(j, "label");
  s.manual = requireBool(j, "manual");
  s.subscriptionID = optionalUUID(j, "subscriptionID");
  s.serverID = optionalUUID(j, "serverID");
  s.subscriptionDenied = optionalBool(j, "subscriptionDenied");
  s.catalogWarningAcknowledged = optionalBool(j, "catalogWarningAcknowledged");
  s.audience = optionalString(j, "audience");
  if (const Json* a = member(j, "cachedAccount")) s.cachedAccount = SiteAccount::decode(*a);
  if (const Json* list = member(j, "cachedServers")) {
    if (!list->is_array()) throw DecodeError("Expected Array for key \"cachedServers\".");
    std::vector<PaidServer> servers;
    // One malformed server throws and fails the whole decode; no partial list is returned.
    for (const auto& e : *list) servers.push_back(PaidServer::decode(e));
    s.cachedServers = std::move(servers);
  }
  if (const Json* keys = member(j, "rejectedKeys")) {
    if (!keys->is_object()) throw DecodeError("Expected Dictionary for key \"rejectedKeys\".");
    std::map<UUID, std::vector<uint8_t>> m;
    for (auto it = keys->begin(); it != keys->end(); ++it) {
      // Member names are plain text to the JSON parser, so each one has to be validated as a UUID
      // here.
      auto id = UUID::parse(it.key());
      if (!id) throw DecodeError("Attempted to decode UUID from invalid UUID string in \"rejectedKeys\".");
      if (!it->is_string()) throw DecodeError("Expected Data for \"rejectedKeys\".");
      auto bytes = base64::decode(it->get<std::string>());
      if (!bytes) throw DecodeError("Encountered Data is not valid Base64.");
      m[*id] = std::move(*bytes);
    }
    s.rejectedKeys = std::move(m);
  }
  return s;
}

}  // namespace nv::app
