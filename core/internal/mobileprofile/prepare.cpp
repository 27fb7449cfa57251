/*
 * Turns a profile document and the PEM, dial and DNS texts beside it into a launch request, or
 * into an error that becomes a single word. A bundle and a bare profile are first brought to the
 * same pair of texts, after which both go through the same checks: trust, origin, dial address,
 * resolvers. The first check that fails decides the word. The finished request is upgraded,
 * encoded and parsed back before it is returned.
 */
#include "core/internal/mobileprofile/prepare.hpp"

#include <algorithm>

#include "core/base/json_writer.hpp"
#include "core/internal/config/json.hpp"
#include "core/internal/config/settings.hpp"
#include "core/internal/mobileprofile/origin.hpp"

namespace nv::mobileprofile {
namespace json = config::json;
namespace {

bool dnsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of separators count as one, so ",," yields no piece at all. The views point into text and
// must not outlive it.
std::vector<std::string_view> dnsPieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && dnsSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !dnsSeparator(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A comma is not blank: " \n\t" selects the default resolvers, while ",," goes on to fail with
// ErrDNS. Empty text is blank.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c != ',' && dnsSeparator(c); });
}

}  // namespace

Result<LaunchRequest> Prepare(std::string_view document, std::string_view trustArg,
                              std::string_view dialArg, std::string_view dnsText) {
  if (document.size() > kMaxDocument || trustArg.size() > kMaxTrustPEM || dialArg.size() > kMaxDialText ||
      dnsText.size() > kMaxDNSText)
    return ErrProfile;

  // The form is not known before parsing, so the first check takes the members of both forms
  // together.
  std::vector<std::string_view> docMembers(config::clientMembers());
  docMembers.insert(docMembers.end(), {"format", "profile", "trust_pem"});
  auto top = checkedObject(document, docMembers);
  if (!top) return top.err;

  std::string trustPEM;
  std::string profileText;
  const auto& m = top.value;
  if (m.count("format") || m.count("profile") || m.count("trust_pem")) {
    // One bundle member makes the document a bundle; exactly these three must then be present, so
    // a client member such as "mtu" beside them fails.
    if (m.size() != 3 || !m.count("format") || !m.count("profile") || !m.count("trust_pem")) return ErrProfile;
    auto format = json::isString(m.at("format")) ? json::stringValue(m.at("format")) : std::nullopt;
    if (!format || *format != kBundleFormat) return ErrProfile;
    auto pem = json::isString(m.at("trust_pem")) ? json::stringValue(m.at("trust_pem")) : std::nullopt;
    // A bundle brings its own PEM, and a second one from the argument would leave the choice open.
    if (!pem || !trustArg.empty()) return ErrProfile;
    trustPEM = std::move(*pem);
    profileText = m.at("profile");
  } else {
    trustPEM = std::string(trustArg);
    profileText = std::string(document);
  }

  // The inner profile of a bundle gets its member check here; a bare profile passes again, now
  // against the client members alone.
  auto profileMembers = checkedObject(profileText, config::clientMembers());
  if (!profileMembers) return ErrProfile;
  if (auto it = profileMembers.value.find("ech_config_list");
      it != profileMembers.value.end() && !json::isString(it->second))
    return ErrProfile;
  LaunchRequest req;
  config::Client& p = req.Profile;
  if (!config::decodeClient(profileText, p, true)) return ErrProfile;

  // A trust file name and PEM text come together or not at all. With both absent the request
  // carries an empty TrustPEM.
  if (p.TrustFile.empty() != trustPEM.empty()) return ErrTrust;
  if (!trustPEM.empty() && !validPEM(trustPEM)) return ErrTrust;

  auto origin = parseOrigin(p.Origin);
  if (!origin || origin->scheme != "https" || origin->host.empty()) return ErrProfile;

  std::optional<std::string> candidate;
  if (!p.DialAddress.empty()) {
    candidate = p.DialAddress;
  } else {
    // Without a dial address in the profile, only h2 without ECH goes on, even when dialArg
    // supplies the address.
    if (p.RequireECH || p.ECHConfigList) return ErrProfile;
    auto transport = core::parseTransport(p.Transport);
    if (!transport || transport.value != core::TransportChoice::h2) return ErrProfile;
    if (origin->ip) {
      uint16_t port = 443;
      if (origin->hasPort) {
        auto op = originPort(origin->port);
        if (!op) return ErrProfile;
        port = *op;
      }
      candidate = AddrPort(*origin->ip, port).str();
    }
  }
  std::string dial;
  if (!dialArg.empty()) {
    // The texts are compared, not the parsed addresses: another spelling of the same address is a
    // mismatch.
    if (candidate && *candidate != dialArg) return ErrDial;
    dial = std::string(dialArg);
  } else if (candidate) {
    dial = *candidate;
  }
  auto dialAddr = AddrPort::parse(dial);
  if (!dialAddr || dialAddr->port() == 0) return ErrDial;

  bool has4 = false, has6 = false;
  for (const auto& a : p.Addresses) {
    has4 = has4 || a.is4();
    has6 = has6 || a.is6();
  }
  if (!blank(dnsText)) {
    auto pieces = dnsPieces(dnsText);
    if (pieces.empty()) return ErrDNS;
    for (auto piece : pieces) {
      auto a = IPAddr::parse(piece);
      if (!a || !a->isGlobalUnicast() || a->is4in6()) return ErrDNS;
      // A resolver needs a profile address of its own family: 2606:4700::1 fails when the profile
      // holds only 10.8.0.2.
      if (a->is4() ? !has4 : !has6) return ErrDNS;
      if (std::find(req.DNS.begin(), req.DNS.end(), *a) == req.DNS.end()) req.DNS.push_back(*a);
    }
    // Counted after duplicates are dropped, so five pieces with one repeat still fit.
    if (req.DNS.size() > 4) return ErrDNS;
  } else {
    auto s = config::settings();
    if (has4) req.DNS.push_back(s.resolver4);
    if (has6) req.DNS.push_back(s.resolver6);
  }

  req.TrustPEM = std::move(trustPEM);
  req.DialAddress = std::move(dial);
  // Must follow the assignment of DialAddress, which the upgrade can rewrite along with the
  // profile.
  req.UpgradeManaged();

  // The parsed result is dropped; the round trip only proves that the launch parser accepts what
  // is handed out.
  if (!parseLaunch(encodeLaunchRequest(req), true, false)) return ErrProfile;
  return req;
}

std::string encodePrepareError(const Error& err) {
  JsonWriter w;
  w.beginObject().field("error", err ? err->text : std::string("profile")).endObject();
  return w.take();
}

}  // namespace nv::mobileprofile
