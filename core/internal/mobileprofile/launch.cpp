/*
 * Turns a stored JSON launch request into connection options, or refuses it with one error
 * whatever the reason. parseLaunch decodes strictly, lets the managed upgrade rewrite the profile,
 * checks the fields against each other and only then copies them out, so a caller never gets
 * half-checked options. decodeLaunchRequest and encodeLaunchRequest are the two directions of the
 * record itself. checkedObject, validPEM and framedECHConfigs are standalone checks on text or
 * bytes, of which parseLaunch uses the last.
 */
#include "core/internal/mobileprofile/launch.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"
#include "core/base/json_writer.hpp"
#include "core/internal/access/token.hpp"
#include "core/internal/config/json.hpp"
#include "core/internal/config/settings.hpp"
#include "core/internal/mobileprofile/origin.hpp"
#include "core/internal/split/addresses/addresses.hpp"
#include "core/net/pem.hpp"

namespace nv::mobileprofile {
namespace json = config::json;
namespace {

// The values are positions in kMembers, because fieldIndex's result is cast to Member. Keep both
// lists in the same order.
enum Member { mProfile, mTrustPEM, mDial, mDNS };
const std::vector<std::string_view> kMembers = {"profile", "trust_pem", "dial_address", "dns"};

}  // namespace

bool LaunchRequest::UpgradeManaged() {
  if (!Profile.UpgradeManagedEndpoint(DialAddress, TrustPEM)) return false;
  DialAddress = Profile.DialAddress;
  return true;
}

std::optional<LaunchRequest> decodeLaunchRequest(std::string_view text, bool strict) {
  auto value = json::single(text);
  if (!value) return std::nullopt;
  LaunchRequest r;
  // A bare null decodes to an empty request instead of failing.
  if (json::isNull(*value)) return r;
  auto members = json::objectMembers(*value);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    auto f = json::fieldIndex(m.name, kMembers);
    if (!f) {
      if (strict) return std::nullopt;
      continue;
    }
    bool ok = true;
    switch (Member(*f)) {
      case mProfile: ok = config::decodeClient(m.raw, r.Profile, strict); break;
      case mTrustPEM: ok = config::decodeString(m.raw, r.TrustPEM); break;
      case mDial: ok = config::decodeString(m.raw, r.DialAddress); break;
      case mDNS: ok = config::decodeAddresses(m.raw, r.DNS); break;
    }
    if (!ok) return std::nullopt;
  }
  return r;
}

std::string encodeLaunchRequest(const LaunchRequest& r) {
  JsonWriter w;
  w.beginObject();
  w.key("profile");
  config::writeClient(w, r.Profile);
  w.field("trust_pem", r.TrustPEM);
  w.field("dial_address", r.DialAddress);
  // An empty list is left out, and decoding then yields an empty list again, for which parseLaunch
  // picks the default resolver.
  if (!r.DNS.empty()) {
    w.key("dns");
    config::writeAddresses(w, r.DNS);
  }
  w.endObject();
  return w.take();
}

Result<Launch> parseLaunch(std::string_view request, bool systemRoots, bool tokenOptional) {
  auto decoded = decodeLaunchRequest(request, true);
  if (!decoded) return ErrProfile;
  LaunchRequest& r = *decoded;
  // Must run before the checks, since it can change the dial addresses that are compared further
  // down.
  r.UpgradeManaged();
  config::Client& p = r.Profile;

  auto transport = core::parseTransport(p.Transport);
  if (!transport) return ErrProfile;
  const bool h2 = transport.value == core::TransportChoice::h2;
  if (p.Interface.empty() || p.Interface.size() > 15) return ErrProfile;
  if (p.MTU < 1280 || p.MTU > 65535) return ErrProfile;
  // tokenOptional excuses an empty token only; one that is present must still be valid.
  if (!(tokenOptional && p.Token.empty()) && !access::ValidToken(p.Token)) return ErrProfile;

  // System roots need the caller's consent and a request that names no trust of its own. A profile
  // with a trust file but no PEM text is therefore refused, as zero certificates are counted.
  bool useSystemRoots = systemRoots && r.TrustPEM.empty() && p.TrustFile.empty();
  if (!useSystemRoots && net::countCertificates(r.TrustPEM) == 0) return ErrProfile;

  auto origin = checkedOrigin(p.Origin);
  if (!origin) return ErrProfile;
  if (origin->hasPort && !originPort(origin->port)) return ErrProfile;

  auto dial = AddrPort::parse(r.DialAddress);
  if (!dial || dial->port() == 0 || dial->addr().is4in6()) return ErrProfile;
  const IPAddr& da = dial->addr();
  if (!(da.isGlobalUnicast() || da.isLinkLocalUnicast() || da.isLoopback())) return ErrProfile;

  // A present list counts even when empty, so an empty one is refused, never ignored.
  bool ech = p.RequireECH || p.ECHConfigList.has_value();
  // A missing list is read as zero bytes, which fails the framing check, so requiring ECH without
  // a list is refused here.
  if (ech && !framedECHConfigs(p.ECHConfigList.value_or(std::vector<uint8_t>()))) return ErrProfile;
  // Both choices that include h3 need an MTU of exactly 1280 and at most 64 addresses. Plain h2
  // keeps the wider range checked above.
  if (!h2 && !(p.MTU == 1280 && p.Addresses.size() <= 64)) return ErrProfile;

  if (!p.DialAddress.empty()) {
    auto own = AddrPort::parse(p.DialAddress);
    // Parsed values are compared, so [2001:0db8::5]:443 matches [2001:db8::5]:443. The profile may
    // omit its address only for h2 without ECH.
    if (!own || *own != *dial) return ErrProfile;
  } else if (ech || !h2) {
    return ErrProfile;
  }

  if (p.Addresses.empty()) return ErrProfile;
  if (p.DynamicAddress && (p.Addresses.size() != 1 || !p.Addresses[0].is4())) return ErrProfile;
  bool any4 = false;
  for (size_t i = 0; i < p.Addresses.size(); ++i) {
    const IPAddr& a = p.Addresses[i];
    if (!a.isGlobalUnicast() || a.is4in6()) return ErrProfile;
    // The search covers the entries before i; finding anything there means a repeat.
    if (std::find(p.Addresses.begin(), p.Addresses.begin() + i, a) != p.Addresses.begin() + i) return ErrProfile;
    any4 = any4 || a.is4();
  }

  // Filled in before the resolver checks, so the default passes through them too. One IPv4 address
  // among several IPv6 ones is enough to choose resolver4.
  if (r.DNS.empty()) {
    auto s = config::settings();
    r.DNS.push_back(any4 ? s.resolver4 : s.resolver6);
  }
  if (r.DNS.size() > 4) return ErrProfile;
  for (const auto& d : r.DNS)
    if (!d.valid() || d.is4in6() || d.isUnspecified() || d.isMulticast()) return ErrProfile;

  if (split::ValidateAddresses(p.Addresses, r.DNS)) return ErrProfile;

  Launch out;
  core::Options& o = out.launch.options;
  o.Origin = p.Origin;
  o.Token = p.Token;
  if (!useSystemRoots) o.TrustPEM = r.TrustPEM;
  o.DialAddress = dial->str();
  o.RequireECH = p.RequireECH;
  o.ECHConfigList = p.ECHConfigList;
  o.Transport = transport.value;
  o.Assigned = p.Addresses;
  o.DynamicAddress = p.DynamicAddress;
  out.launch.DNS = r.DNS;
  out.mtu = int(p.MTU);
  return out;
}

Result<std::map<std::string, std::string>> checkedObject(std::string_view doc,
                                                         std::span<const std::string_view> allowed) {
  if (doc.empty() || !json::validUTF8(doc)) return ErrProfile;
  auto value = json::single(doc);
  if (!value || !json::isObject(*value)) return ErrProfile;
  auto members = json::objectMembers(*value);
  if (!members) return ErrProfile;
  std::map<std::string, std::string> out;
  for (const auto& m : *members) {
    if (std::find(allowed.begin(), allowed.end(), m.name) == allowed.end()) return ErrProfile;
    if (json::isNull(m.raw)) return ErrProfile;
    // emplace does not overwrite, so a repeated name is caught here.
    if (!out.emplace(m.name, std::string(m.raw)).second) return ErrProfile;
  }
  return out;
}

bool validPEM(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::string_view rest = asciiTrim(text);
  size_t count = 0;
  while (!rest.empty()) {
    if (rest.substr(0, begin.size()) != begin) return false;
    size_t e = rest.find(end);
    if (e == std::string_view::npos) return false;
    std::string_view head = rest.substr(0, e);
    // A second BEGIN ahead of the END line would put another block inside this one.
    if (head.find("-----BEGIN") != 0 || head.find("-----BEGIN", 1) != std::string_view::npos) return false;
    std::string_view blockText = rest.substr(0, e + end.size());
    std::string_view left;
    auto block = net::decodePem(blockText, &left);
    if (!block || block->type != "CERTIFICATE" || block->hasHeaders || !left.empty()) return false;
    if (!net::parsesAsCertificate(block->bytes)) return false;
    ++count;
    rest = asciiTrim(rest.substr(e + end.size()));
  }
  return count > 0;
}

// Two bytes of total length are followed by entries of version, length and body. For 0, 6, 0xfe,
// 0x0d, 0, 2, 1, 2 the total is 8 - 2 = 6, and i goes from 2 to 6 past the entry header and to 8
// past the body.
bool framedECHConfigs(std::span<const uint8_t> list) {
  if (list.size() < 6) return false;
  size_t total = size_t(list[0]) << 8 | list[1];
  if (total != list.size() - 2) return false;
  bool nonEmpty = false;
  for (size_t i = 2; i < list.size();) {
    if (list.size() - i < 4) return false;
    unsigned version = unsigned(list[i]) << 8 | list[i + 1];
    size_t len = size_t(list[i + 2]) << 8 | list[i + 3];
    i += 4;
    // Compared with the bytes left, which cannot wrap because the check above guarantees the four
    // header bytes.
    if (len > list.size() - i) return false;
    if (version == 0xFE0D && len == 0) return false;
    nonEmpty = nonEmpty || len > 0;
    i += len;
  }
  return nonEmpty;
}

}  // namespace nv::mobileprofile
