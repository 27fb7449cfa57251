/*
 * Encodes and checks what passes between the parties to a tunnel start: status and binding as
 * JSON, start options as a binary property list, and the profile in an AES-256-GCM box. seal puts
 * the profile, the journal owner and any binding and scope into the box. open takes it apart
 * again, after matching the key with the configuration's digest, and compares the inner binding
 * and scope with the copies beside the box. A binding has its own checks against a profile, a
 * scope and a saved session.
 */
#include "clients/linux/Tunnel/standin/standin.hpp"

#include <openssl/aead.h>
#include <plist/plist.h>

#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/cmd/neravel/neravel.h"
#include "core/net/crypto.hpp"

namespace nv::app {

using OJson = nlohmann::ordered_json;

// Clears the results that belonged to the earlier phase, so a caller sets keyRejected, canTryNext
// or httpStatus after this call, not before. The transport and both identifiers stay. Entering
// "online" starts a new ping measurement, even when the phase was "online" already.
void TunnelStatus::changePhase(std::string_view next) {
  phase = std::string(next);
  keyRejected.reset();
  canTryNext.reset();
  httpStatus.reset();
  if (phase == "online") ping = TunnelPing::measuring();
  else ping.reset();
}

// Takes a result only while online and still measuring, so a late or second one changes nothing.
// No value or a negative one becomes unavailable; 0 counts as measured.
void TunnelStatus::finishPing(std::optional<int64_t> ms) {
  if (phase != "online" || ping != TunnelPing::measuring()) return;
  ping = !ms || *ms < 0 ? TunnelPing::unavailable() : TunnelPing::measured(*ms);
}

// Optional fields without a value are left out rather than written as null. A ping is an object
// with its kind as the one key: 42 ms gives {"measured":{"_0":42}}, and a running measurement
// gives {"measuring":{}}.
std::string TunnelStatus::encode() const {
  OJson j;
  j["phase"] = phase;
  j["transport"] = transport;
  if (ping) {
    if (ping->kind() == TunnelPing::Kind::measured) j["ping"] = {{"measured", {{"_0", ping->milliseconds()}}}};
    else j["ping"] = {{ping->kind() == TunnelPing::Kind::measuring ? "measuring" : "unavailable", OJson::object()}};
  }
  if (keyRejected) j["keyRejected"] = *keyRejected;
  if (resolvedID) j["resolvedID"] = resolvedID->upper();
  if (canTryNext) j["canTryNext"] = *canTryNext;
  if (httpStatus) j["httpStatus"] = *httpStatus;
  if (requestID) j["requestID"] = requestID->upper();
  return j.dump();
}

// Phase and transport are required and their absence throws; the other fields may be missing. A
// ping of an unknown kind reads as unavailable.
TunnelStatus TunnelStatus::decode(std::string_view text) {
  auto j = OJson::parse(text);
  TunnelStatus s;
  s.phase = j.at("phase").get<std::string>();
  s.transport = j.at("transport").get<std::string>();
  if (j.contains("ping")) {
    auto& p = j["ping"];
    if (p.contains("measured")) s.ping = TunnelPing::measured(p["measured"]["_0"].get<int64_t>());
    else if (p.contains("measuring")) s.ping = TunnelPing::measuring();
    else s.ping = TunnelPing::unavailable();
  }
  if (j.contains("keyRejected")) s.keyRejected = j["keyRejected"].get<bool>();
  // Text that is no identifier leaves the field empty instead of throwing.
  if (j.contains("resolvedID")) s.resolvedID = UUID::parse(j["resolvedID"].get<std::string>());
  if (j.contains("canTryNext")) s.canTryNext = j["canTryNext"].get<bool>();
  if (j.contains("httpStatus")) s.httpStatus = j["httpStatus"].get<int64_t>();
  if (j.contains("requestID")) s.requestID = UUID::parse(j["requestID"].get<std::string>());
  return s;
}

std::vector<uint8_t> AutomaticBinding::json() const {
  OJson j = {{"id", id.upper()}, {"name", name}, {"fingerprint", base64::encode(fingerprint)}, {"index", index},
            {"hasReserve", hasReserve}};
  auto s = j.dump();
  return {s.begin(), s.end()};
}

AutomaticBinding AutomaticBinding::decode(std::string_view text) {
  auto j = OJson::parse(text);
  AutomaticBinding b;
  auto id = UUID::parse(j.at("id").get<std::string>());
  // Unlike in the status, an unreadable identifier is an error here, because the binding is tied
  // to it.
  if (!id) throw std::runtime_error("binding id");
  b.id = *id;
  b.name = j.at("name").get<std::string>();
  b.fingerprint = base64::decode(j.at("fingerprint").get<std::string>()).value();
  b.index = j.at("index").get<uint32_t>();
  b.hasReserve = j.at("hasReserve").get<bool>();
  return b;
}

// Needs three things to agree: the scope's last part, the key fingerprint and the verdict on the
// profile's text.
bool AutomaticBinding::matches(const SavedProfile& profile, std::string_view scope) const {
  // The slash makes the identifier a whole part of the scope; without it, a longer last part with
  // the same ending would pass.
  std::string tail = "/" + id.lower();
  if (scope.size() < tail.size() || scope.substr(scope.size() - tail.size()) != tail) return false;
  // Given both ends of both ranges, equal also compares the lengths, so a shorter fingerprint does
  // not match as a prefix.
  if (!std::equal(fingerprint.begin(), fingerprint.end(), profile.keyFingerprint().begin(), profile.keyFingerprint().end()))
    return false;
  // The name goes on as a C string, which would end at an inner zero byte, and the rest would
  // escape the check.
  if (name.find('\0') != std::string::npos) return false;
  auto text = utf8Lossy(profile.envelope());
  return NVAutoAllowed(id.lower().c_str(), name.c_str(), text.c_str()) != 0;
}

// Decides from the saved session whether this binding may still be used with the scope. Each test
// can only refuse, and a required field that is missing or of the wrong type throws into the catch
// below, which refuses too.
bool AutomaticBinding::authorized(const std::optional<std::vector<uint8_t>>& session, std::string_view scope) const {
  if (!session) return false;
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value.
  auto j = OJson::parse(session->begin(), session->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    auto user = j.at("userID").get<int64_t>();
    auto sub = UUID::parse(j.at("subscriptionID").get<std::string>());
    // The whole scope is rebuilt and compared: user 7 gives "7/", the subscription, "/" and the
    // server, with both identifiers in lower case.
    if (!sub || scope != std::to_string(user) + "/" + sub->lower() + "/" + id.lower()) return false;
    if (j.at("manual").get<bool>()) return false;
    if (j.contains("serverID") && !j["serverID"].is_null()) return false;
    if (j.value("subscriptionDenied", false)) return false;
    // A rejection counts only for the same server and the same key, so a server with a new key is
    // allowed again.
    if (j.contains("rejectedKeys") && j["rejectedKeys"].is_object())
      for (auto& [k, v] : j["rejectedKeys"].items())
        if (UUID::parse(k) == id && base64::decode(v.get<std::string>()) == fingerprint) return false;
    if (j.contains("cachedAccount") && !j["cachedAccount"].is_null()) {
      auto& a = j["cachedAccount"];
      // A cached account must belong to the same user and have a balance above zero; with no
      // cached account this test is skipped.
      if (a.at("main_user_id").get<int64_t>() != user || a.at("balance").get<int64_t>() <= 0) return false;
    }
    int found = 0;
    OJson server;
    for (auto& s : j.at("cachedServers"))
      if (UUID::parse(s.at("id").get<std::string>()) == id) ++found, server = s;
    // The server has to be listed exactly once. With duplicates it would be unclear which entry
    // the tests below apply to.
    if (found != 1) return false;
    if (server.at("protocol").get<std::string>() != "Neravel-Connect" || server.at("name").get<std::string>() != name)
      return false;
    if (server.contains("autoEligible") && !server["autoEligible"].get<bool>()) return false;
    if (server.contains("countryCode") && !server["countryCode"].is_null()) {
      auto c = server["countryCode"].get<std::string>();
      while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.pop_back();
      while (!c.empty() && std::isspace(static_cast<unsigned char>(c.front()))) c.erase(c.begin());
      // Trimmed and raised to upper case first, so " fr " is refused like "FR".
      for (auto& ch : c) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      if (c == "FR" || c == "FRA") return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

namespace standin {

namespace {

// Additional authenticated data for the box. The text has 35 characters, so the array ends in two
// zero bytes; both are authenticated, and a length other than 37 on one side would make opening
// fail.
constexpr uint8_t kContext[37] = "neravel-tunnel start options v1 sa1";

// Null when the entry is missing or holds another type. The optional must have a value, and the
// pointer is good only while those options live and keep the entry.
const Bytes* dataOf(const std::optional<Options>& o, const char* key) {
  auto it = o->find(key);
  return it == o->end() ? nullptr : std::get_if<Bytes>(&it->second);
}

}  // namespace

// The configuration holds the key's SHA-256 digest, not the key, which travels in the start
// options.
platform::ProviderConfiguration settings(std::span<const uint8_t> key) {
  auto d = net::sha256(key);
  return {{"neravel.key-id.v1", Bytes(d.begin(), d.end())}};
}

Options seal(const SavedProfile& profile, std::span<const uint8_t> owner, std::span<const uint8_t> key,
             const std::optional<Bytes>& binding, const std::optional<std::string>& scope) {
  if (key.size() != 32 || owner.size() != 32) throw ProfileIssue(ProfileIssue::Case::storage);
  OJson payload = {{"envelope", base64::encode(profile.envelope())}, {"journalOwner", base64::encode(owner)}};
  if (binding) payload["binding"] = base64::encode(*binding);
  if (scope) payload["scope"] = *scope;
  auto plain = payload.dump();
  // Layout of the box: 12 bytes of nonce, the ciphertext, 16 bytes of tag. A payload of 100 bytes
  // makes a box of 128.
  Bytes box(12 + plain.size() + 16);
  // GCM must not see the same nonce twice under one key, so each box gets a fresh random one.
  net::randomBytes({box.data(), 12});
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), key.data(), 32, 16, nullptr);
  size_t outLen = 0;
  EVP_AEAD_CTX_seal(&ctx, box.data() + 12, &outLen, box.size() - 12, box.data(), 12,
                    reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), kContext, 37);
  EVP_AEAD_CTX_cleanup(&ctx);
  return {{"neravel.open-key.v1", Bytes(key.begin(), key.end())}, {"neravel.sealed-profile.v1", box}};
}

// Checks run from cheap to costly: presence and size, the key against the configuration, the
// cipher, then the contents. No content is parsed before the tag has been verified.
Opened open(const std::optional<platform::ProviderConfiguration>& configuration, const std::optional<Options>& options) {
  using C = ProfileIssue::Case;
  if (!options || options->empty()) throw ProfileIssue(C::accountRequired);
  const Bytes* key = dataOf(options, "neravel.open-key.v1");
  const Bytes* box = dataOf(options, "neravel.sealed-profile.v1");
  if (!key || !box || box->size() > 4 * 1048576) throw ProfileIssue(C::accountRequired);
  auto digest = net::sha256(*key);
  const Bytes* mark = nullptr;
  if (configuration)
    if (auto it = configuration->find("neravel.key-id.v1"); it != configuration->end()) mark = std::get_if<Bytes>(&it->second);
  if (key->size() != 32 || !mark || *mark != Bytes(digest.begin(), digest.end())) throw ProfileIssue(C::invalid);
  // Nonce and tag alone take 28 bytes; with fewer, the subtraction below would wrap to a huge
  // size.
  if (box->size() < 28) throw std::runtime_error("box too short");
  Bytes plain(box->size() - 28);
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), key->data(), 32, 16, nullptr);
  size_t outLen = 0;
  int ok = EVP_AEAD_CTX_open(&ctx, plain.data(), &outLen, plain.size(), box->data(), 12, box->data() + 12,
                             box->size() - 12, kContext, 37);
  EVP_AEAD_CTX_cleanup(&ctx);
  if (!ok) throw std::runtime_error("authentication failed");
  auto j = OJson::parse(plain.begin(), plain.end());
  auto owner = base64::decode(j.at("journalOwner").get<std::string>()).value();
  if (owner.size() != 32) throw ProfileIssue(C::invalid);
  std::optional<Bytes> binding, plainBinding;
  if (j.contains("binding")) binding = base64::decode(j["binding"].get<std::string>());
  if (auto b = dataOf(options, "neravel.automatic.v1")) plainBinding = *b;
  // The outer copy is not covered by the cipher, so it has to equal the sealed one. Both missing
  // is equal as well.
  if (binding != plainBinding) throw ProfileIssue(C::invalid);
  std::optional<std::string> scope, plainScope;
  if (j.contains("scope")) scope = j["scope"].get<std::string>();
  if (auto it = options->find("neravel.profile-scope.v1"); it != options->end())
    if (auto s = std::get_if<std::string>(&it->second)) plainScope = *s;
  if (scope != plainScope) throw ProfileIssue(C::invalid);
  auto envelope = base64::decode(j.at("envelope").get<std::string>()).value();
  return {SavedProfile(envelope), owner};
}

Bytes encodeOptions(const Options& options) {
  plist_t dict = plist_new_dict();
  for (const auto& [k, v] : options) {
    // Each type an option can hold maps to one property list type. The last branch takes integers;
    // the cast wraps a negative one, and decodeOptions casts it back.
    plist_t item = std::visit(
        [](const auto& x) -> plist_t {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) return plist_new_string(x.c_str());
          else if constexpr (std::is_same_v<T, Bytes>) return plist_new_data(reinterpret_cast<const char*>(x.data()), x.size());
          else if constexpr (std::is_same_v<T, bool>) return plist_new_bool(x);
          else return plist_new_uint(uint64_t(x));
        },
        v);
    // The dictionary takes ownership of the item, so freeing the dictionary below frees the items
    // too.
    plist_dict_set_item(dict, k.c_str(), item);
  }
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict, &bin, &len);
  Bytes out(bin, bin + len);
  plist_to_bin_free(bin);
  plist_free(dict);
  return out;
}

Options decodeOptions(std::span<const uint8_t> bytes) {
  // The length is tested first because the prefix comparison reads eight bytes. The upper limit of
  // 8 MiB also keeps the size within uint32_t.
  if (bytes.size() < 8 || bytes.size() > (8u << 20) || std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) != "bplist00")
    throw std::runtime_error("not a binary property list");
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    throw std::runtime_error("not a dictionary");
  }
  Options out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t v = nullptr;
    plist_dict_next_item(root, it, &key, &v);
    // The iterator signals its end with a null key.
    if (!key) break;
    std::string k = key;
    // Key, string and data come back as allocated copies that the caller frees.
    free(key);
    switch (plist_get_node_type(v)) {
      case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(v, &s);
        out[k] = std::string(s ? s : "");
        free(s);
        break;
      }
      case PLIST_DATA: {
        char* d = nullptr;
        uint64_t n = 0;
        plist_get_data_val(v, &d, &n);
        out[k] = Bytes(d, d + n);
        free(d);
        break;
      }
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(v, &b);
        out[k] = bool(b);
        break;
      }
      case PLIST_UINT: {
        uint64_t n = 0;
        plist_get_uint_val(v, &n);
        out[k] = int64_t(n);
        break;
      }
      // Entries of other types, such as arrays and dates, are dropped without an error.
      default: break;
    }
  }
  free(it);
  plist_free(root);
  return out;
}

}  // namespace standin
}  // namespace nv::app
