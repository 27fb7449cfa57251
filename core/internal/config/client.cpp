/*
 * Reads and writes the client profile as JSON, and moves one exact old form of it to a newer
 * endpoint. Decoding splits an object into members whose values stay raw text, finds each name's
 * index in clientMembers(), and passes the raw value to the helper for that field's type. Values
 * go straight into the caller's record, so a refusal halfway leaves the earlier members applied.
 * Writing uses a fixed order and skips some members at their defaults. The endpoint upgrade works
 * on a decoded record together with the process settings.
 */
#include "core/internal/config/client.hpp"

#include "core/base/base64.hpp"
#include "core/base/hex.hpp"
#include "core/internal/config/json.hpp"
#include "core/internal/config/settings.hpp"
#include "core/net/crypto.hpp"
#include "core/net/pem.hpp"

namespace nv::config {
namespace {

// The values are indexes into clientMembers(), because decodeClient casts the found index to this
// type. A new member must take the same position in both lists, or a value lands in the wrong
// field.
enum Field { fInterface, fMTU, fDynamic, fTransport, fRequireECH, fECH, fOrigin, fToken, fTrustFile, fDial, fAddresses };

// Also accepts vertical tab and form feed, which JSON whitespace does not include. Empty text
// passes.
bool onlyWhitespace(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

}  // namespace

const std::vector<std::string_view>& clientMembers() {
  static const std::vector<std::string_view> names = {
      "interface", "mtu",   "dynamic_address", "transport", "require_ech", "ech_config_list",
      "origin",    "token", "trust_file",      "dial_address", "addresses"};
  return names;
}

// A null succeeds without touching out, so a value decoded earlier survives it. A refusal leaves
// out unchanged too.
bool decodeString(std::string_view raw, std::string& out) {
  if (json::isNull(raw)) return true;
  auto s = json::stringValue(raw);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool decodeBool(std::string_view raw, bool& out) {
  if (json::isNull(raw)) return true;
  auto b = json::boolValue(raw);
  if (!b) return false;
  out = *b;
  return true;
}

// Unlike the string and bool helpers, null empties the list. Elements collect in a local vector
// first, so one bad address leaves out as it was.
bool decodeAddresses(std::string_view raw, std::vector<IPAddr>& out) {
  if (json::isNull(raw)) {
    out.clear();
    return true;
  }
  auto elems = json::arrayElements(raw);
  if (!elems) return false;
  std::vector<IPAddr> v;
  for (auto e : *elems) {
    IPAddr a;
    // A null or empty element keeps its place as a default IPAddr, so ["2001:db8::1",""] gives two
    // entries, the second invalid.
    if (!json::isNull(e)) {
      auto s = json::stringValue(e);
      if (!s) return false;
      if (!s->empty()) {
        auto p = IPAddr::parse(*s);
        if (!p) return false;
        a = *p;
      }
    }
    v.push_back(a);
  }
  out = std::move(v);
  return true;
}

// Takes base64 text or an array of numbers from 0 to 255; [0,6,255] gives three bytes. Null
// empties the list, and a refusal leaves out unchanged.
bool decodeBytes(std::string_view raw, std::vector<uint8_t>& out) {
  if (json::isNull(raw)) {
    out.clear();
    return true;
  }
  if (json::isString(raw)) {
    auto s = json::stringValue(raw);
    if (!s) return false;
    auto b = base64::decode(*s);
    if (!b) return false;
    out = std::move(*b);
    return true;
  }
  // The original decoder also takes an array of byte values.
  auto elems = json::arrayElements(raw);
  if (!elems) return false;
  std::vector<uint8_t> v;
  for (auto e : *elems) {
    if (json::isNull(e)) {
      v.push_back(0);
      continue;
    }
    auto n = json::uintValue(e, 255);
    if (!n) return false;
    v.push_back(uint8_t(*n));
  }
  out = std::move(v);
  return true;
}

// Null resets the optional, while "" stores an empty vector that still counts as present.
bool decodeBytes(std::string_view raw, std::optional<std::vector<uint8_t>>& out) {
  if (json::isNull(raw)) {
    out.reset();
    return true;
  }
  std::vector<uint8_t> v;
  if (!decodeBytes(raw, v)) return false;
  out = std::move(v);
  return true;
}

bool decodeClient(std::string_view raw, Client& c, bool strict) {
  // A null in place of the whole object is accepted and changes nothing, even with strict.
  if (json::isNull(raw)) return true;
  auto members = json::objectMembers(raw);
  if (!members) return false;
  for (const auto& m : *members) {
    auto f = json::fieldIndex(m.name, clientMembers());
    if (!f) {
      if (strict) return false;
      continue;
    }
    bool ok = true;
    switch (Field(*f)) {
      case fInterface: ok = decodeString(m.raw, c.Interface); break;
      case fMTU:
        // Null keeps the current MTU. The number must be a plain integer, so 1280.0 is refused.
        if (!json::isNull(m.raw)) {
          auto n = json::intValue(m.raw);
          ok = n.has_value();
          if (n) c.MTU = *n;
        }
        break;
      case fDynamic: ok = decodeBool(m.raw, c.DynamicAddress); break;
      case fTransport: ok = decodeString(m.raw, c.Transport); break;
      case fRequireECH: ok = decodeBool(m.raw, c.RequireECH); break;
      case fECH: ok = decodeBytes(m.raw, c.ECHConfigList); break;
      case fOrigin: ok = decodeString(m.raw, c.Origin); break;
      case fToken: ok = decodeString(m.raw, c.Token); break;
      case fTrustFile: ok = decodeString(m.raw, c.TrustFile); break;
      case fDial: ok = decodeString(m.raw, c.DialAddress); break;
      case fAddresses: ok = decodeAddresses(m.raw, c.Addresses); break;
    }
    if (!ok) return false;
  }
  return true;
}

void writeAddresses(JsonWriter& w, const std::vector<IPAddr>& addrs) {
  w.beginArray();
  for (const auto& a : addrs) w.value(a.valid() ? a.str() : std::string());
  w.endArray();
}

void writeClient(JsonWriter& w, const Client& c) {
  w.beginObject();
  w.field("interface", c.Interface);
  w.field("mtu", c.MTU);
  w.fieldTrue("dynamic_address", c.DynamicAddress);
  w.fieldOpt("transport", c.Transport);
  w.fieldTrue("require_ech", c.RequireECH);
  if (c.ECHConfigList && !c.ECHConfigList->empty()) w.key("ech_config_list").bytes(*c.ECHConfigList);
  w.field("origin", c.Origin);
  w.field("token", c.Token);
  w.fieldOpt("trust_file", c.TrustFile);
  w.fieldOpt("dial_address", c.DialAddress);
  w.key("addresses");
  writeAddresses(w, c.Addresses);
  w.endObject();
}

// Every condition is tested before the first assignment, so a false result means the profile is
// untouched. Success sets DynamicAddress, which makes a repeated call return false.
bool Client::UpgradeManagedEndpoint(std::string_view dialAddress, std::string_view trustPEM) {
  const Settings s = settings();
  const std::string v1 = s.managedV1();
  if (DynamicAddress) return false;
  if (dialAddress != v1) return false;
  std::string_view origin = Origin;
  // Drops a single trailing slash only, so an origin with a longer path still fails the exact
  // comparison.
  if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  if (origin != "https://" + v1) return false;
  if (!DialAddress.empty() && DialAddress != v1) return false;
  if (Addresses.size() != 1 || !s.managedV1Block.contains(Addresses[0])) return false;
  std::string_view rest;
  auto block = net::decodePem(trustPEM, &rest);
  // Text before the certificate is not examined, but anything except whitespace after it refuses,
  // which rules out a second certificate.
  if (!block || block->type != "CERTIFICATE" || !onlyWhitespace(rest)) return false;
  // The hash covers the decoded certificate bytes, not the PEM text. The hex strings are compared
  // exactly, so the setting must use hexEncode's letter case.
  if (hexEncode(net::sha256(block->bytes)) != s.managedCertDigest) return false;

  DynamicAddress = true;
  DialAddress = s.managedV2();
  Origin = "https://" + s.managedV2();
  return true;
}

}  // namespace nv::config
