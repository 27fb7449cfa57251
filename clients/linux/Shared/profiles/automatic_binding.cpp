/*
 * Writes the binding as JSON, reads it back strictly, and decides whether its server may still be
 * started automatically. One check holds the binding against a profile and ends by asking the
 * engine; the other parses the stored session into a private, reduced form and compares that with
 * the scope and the binding. Both stop with false at the first condition that fails and change
 * nothing. Reading reports bad input as DecodeError, which the session check turns into a refusal.
 */
#include "clients/linux/Shared/profiles/automatic_binding.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>
#include <map>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/common/text.hpp"
#include "clients/linux/Shared/profiles/saved_profile.hpp"
#include "core/base/base64.hpp"
#include "core/base/json_writer.hpp"
#include "core/cmd/neravel/neravel.h"

namespace nv::app {
namespace {

// The platform encoder's defaults: "/" escaped, no HTML escapes.
constexpr JsonStyle kStyle{.htmlEscape = false, .escapeSlash = true};

// Standard padded base64 as the platform's data decoder takes it: no line breaks.
std::vector<uint8_t> bytesFrom(const Json& v, const char* key) {
  if (!v.is_string()) throw DecodeError(std::string("Expected to decode Data for key \"") + key + "\".");
  const auto& s = v.get_ref<const std::string&>();
  // Line breaks are ruled out before decoding, so the result does not depend on how the decoder
  // treats them.
  auto b = s.find_first_of("\r\n") == std::string::npos ? base64::decode(s) : std::nullopt;
  if (!b) throw DecodeError("Encountered Data is not valid Base64.");
  return *b;
}

// Returns a reference into obj, which must outlive its use.
const Json& requireMember(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (!m) throw DecodeError(std::string("No value associated with key \"") + key + "\".");
  return *m;
}

// The stored account session as the tunnel host reads it: only these members, stricter than
// the application's own reader ("subscriptionID" and "cachedServers" required).
struct Access {
  struct Node {
    UUID id;
    std::string name;
    std::string protocol;
    std::optional<bool> autoEligible;
    std::optional<std::string> countryCode;
  };
  struct Account {
    int64_t mainUserID = 0;
    int64_t balance = 0;
  };

  int64_t userID = 0;
  UUID subscriptionID;
  std::optional<UUID> serverID;
  bool manual = false;
  std::optional<bool> subscriptionDenied;
  std::optional<Account> cachedAccount;
  std::vector<Node> cachedServers;
  // Keyed by the parsed identifier, so the letter case of the stored key does not matter when
  // authorized() looks it up.
  std::map<UUID, std::vector<uint8_t>> rejectedKeys;

  // Throws DecodeError as soon as a required member is missing or a member has the wrong type; a
  // partly filled Access is not returned.
  static Access decode(std::string_view text) {
    Json j = parseJson(text);
    requireObject(j);
    Access a;
    a.userID = requireInt64(j, "userID");
    a.subscriptionID = requireUUID(j, "subscriptionID");
    a.serverID = optionalUUID(j, "serverID");
    a.manual = requireBool(j, "manual");
    a.subscriptionDenied = optionalBool(j, "subscriptionDenied");
    // The account may be absent, but once present both of its numbers are required.
    if (const Json* acc = member(j, "cachedAccount")) {
      requireObject(*acc);
      a.cachedAccount = Account{requireInt64(*acc, "main_user_id"), requireInt64(*acc, "balance")};
    }
    const Json& servers = requireMember(j, "cachedServers");
    if (!servers.is_array()) throw DecodeError("Expected to decode Array for key \"cachedServers\".");
    // Every entry is decoded in full, so a malformed server refuses the whole session even when it
    // is not the bound one.
    for (const auto& s : servers) {
      requireObject(s);
      a.cachedServers.push_back(Node{requireUUID(s, "id"), requireString(s, "name"), requireString(s, "protocol"),
                                     optionalBool(s, "autoEligible"), optionalString(s, "countryCode")});
    }
    if (const Json* keys = member(j, "rejectedKeys")) {
      if (!keys->is_object()) throw DecodeError("Expected to decode Dictionary for key \"rejectedKeys\".");
      for (auto it = keys->begin(); it != keys->end(); ++it) {
        auto id = UUID::parse(it.key());
        if (!id) throw DecodeError("Attempted to decode UUID from invalid UUID string.");
        a.rejectedKeys[*id] = bytesFrom(*it, "rejectedKeys");
      }
    }
    return a;
  }
};

}  // namespace

// The order of the calls is the order of the keys in the text, which the test compares character
// by character.
std::string AutomaticBinding::encode() const {
  JsonWriter w(kStyle);
  w.beginObject()
      .field("id", id.upper())
      .key("name")
      .value(name)
      .key("fingerprint")
      .bytes(fingerprint)
      .field("index", uint64_t(index))
      .field("hasReserve", hasReserve)
      .endObject();
  return w.take();
}

std::vector<uint8_t> AutomaticBinding::json() const {
  std::string s = encode();
  return {s.begin(), s.end()};
}

AutomaticBinding AutomaticBinding::decode(std::string_view text) {
  Json j = parseJson(text);
  requireObject(j);
  AutomaticBinding b;
  b.id = requireUUID(j, "id");
  b.name = requireString(j, "name");
  b.fingerprint = bytesFrom(requireMember(j, "fingerprint"), "fingerprint");
  // Read as 64 bits first so the range check sees the real number: cast directly, -1 would become
  // 4294967295 and 4294967296 would become 0.
  int64_t index = asInt64(requireMember(j, "index"), "index");
  if (index < 0 || index > int64_t(std::numeric_limits<uint32_t>::max()))
    throw DecodeError("Number for \"index\" does not fit in UInt32.");
  b.index = uint32_t(index);
  b.hasReserve = requireBool(j, "hasReserve");
  return b;
}

bool AutomaticBinding::isFrench(const std::optional<std::string>& countryCode) {
  if (!countryCode) return false;
  icu::UnicodeString code = icu::UnicodeString::fromUTF8(trimWhitespace(*countryCode));
  // The root locale keeps the result independent of the system language.
  code.toUpper(icu::Locale::getRoot());
  return code == icu::UnicodeString(u"FR") || code == icu::UnicodeString(u"FRA");
}

bool AutomaticBinding::matches(const SavedProfile& profile, std::string_view scope) const {
  // The slash makes the identifier a whole last segment. Comparing sizes first keeps the
  // subtraction below from wrapping round on a short scope.
  std::string tail = "/" + id.lower();
  if (scope.size() < tail.size() || scope.substr(scope.size() - tail.size()) != tail) return false;
  // With both ends given, std::equal compares the lengths too, so a mere prefix of the key does
  // not match.
  if (!std::equal(fingerprint.begin(), fingerprint.end(), profile.keyFingerprint().begin(),
                  profile.keyFingerprint().end()))
    return false;
  // The engine takes C strings, which end at the first NUL, and would judge only the part of the
  // name before it.
  if (name.find('\0') != std::string::npos) return false;
  std::string launch = utf8Lossy(profile.envelope());
  return NVAutoAllowed(id.lower().c_str(), name.c_str(), launch.c_str()) != 0;
}

bool AutomaticBinding::authorized(const std::optional<std::vector<uint8_t>>& session, std::string_view scope) const {
  if (!session) return false;
  Access a;
  try {
    a = Access::decode(std::string_view(reinterpret_cast<const char*>(session->data()), session->size()));
  } catch (const DecodeError&) {
    return false;
  }
  // Compared whole, with both identifiers in lower case: user 42 gives
  // "42/<subscription>/<server>".
  if (scope != std::to_string(a.userID) + "/" + a.subscriptionID.lower() + "/" + id.lower()) return false;
  if (a.manual) return false;
  if (a.serverID) return false;
  if (a.subscriptionDenied.value_or(false)) return false;
  // Only the same key bytes refuse; a rejection recorded for an earlier key of this server does
  // not block a new one.
  if (auto it = a.rejectedKeys.find(id); it != a.rejectedKeys.end() && it->second == fingerprint) return false;
  // No cached account passes. One that is cached must belong to the session's user and hold at
  // least 1.
  if (a.cachedAccount && (a.cachedAccount->mainUserID != a.userID || a.cachedAccount->balance <= 0)) return false;
  const Access::Node* server = nullptr;
  // Runs past the first match on purpose: a second entry with the same id makes the choice
  // ambiguous and refuses.
  for (const auto& s : a.cachedServers) {
    if (s.id != id) continue;
    if (server) return false;
    server = &s;
  }
  if (!server) return false;
  if (server->protocol != "Neravel-Connect" || server->name != name) return false;
  // Without the flag a server counts as eligible; likewise, a missing country code counts as not
  // French below.
  if (!server->autoEligible.value_or(true)) return false;
  return !isFrench(server->countryCode);
}

}  // namespace nv::app
