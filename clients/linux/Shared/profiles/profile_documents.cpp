// Inspection of profile documents and their preparation through the engine.
#include <charconv>
#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/cmd/neravel/neravel.h"

namespace nv::app {
namespace {

using C = ProfileIssue::Case;

constexpr std::string_view kFormat = "neravel-client-v1";
constexpr std::string_view kDefaultPort = "443";

// Documents and PEM files: at most the file limit, no NUL, UTF-8.
std::string text(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > ProfileStore::fileLimit) throw ProfileIssue(C::unreadable);
  // NUL is valid UTF-8 and would pass the next check. It is refused separately because the text
  // later goes to the engine as a C string.
  if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) throw ProfileIssue(C::unreadable);
  if (!validUTF8(bytes)) throw ProfileIssue(C::unreadable);
  return std::string(bytes.begin(), bytes.end());
}

// The pointer refers into obj, so it must not be used after obj is changed or destroyed.
const Json* find(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Missing, of another type and empty all count alike as not given.
bool nonEmptyText(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

bool ipv4Literal(std::string_view s) { return bool(boost::urls::parse_ipv4_address(s)); }
bool ipv6Literal(std::string_view s) { return bool(boost::urls::parse_ipv6_address(s)); }

// The white space and line breaks of Unicode: what a user's typed text is trimmed of and split at.
bool space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at s[i] and its length; a byte that starts no sequence counts as itself.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  auto b = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = 1;
  if ((b[i] & 0xE0) == 0xC0) n = 2;
  else if ((b[i] & 0xF0) == 0xE0) n = 3;
  else if ((b[i] & 0xF8) == 0xF0) n = 4;
  // A cut-off or invalid sequence is consumed one byte at a time as U+FFFD, which is no space and
  // so neither trims nor splits. The length is at least 1, so the callers' loops always move on.
  if (n == 1 || i + n > s.size() || !validUTF8({b + i, n})) return {b[i] < 0x80 ? b[i] : 0xFFFD, 1};
  // The lead byte gives its low bits and each following byte six more. For C2 A0: 0x02 shifted by
  // six is 0x80, and 0x20 added makes 0xA0, the no-break space.
  char32_t c = n == 2 ? b[i] & 0x1F : n == 3 ? b[i] & 0x0F : b[i] & 0x07;
  for (size_t k = 1; k < n; ++k) c = c << 6 | (b[i + k] & 0x3F);
  return {c, n};
}

// One pass: begin is fixed at the first non-space and end moves past each later one, so inner
// spaces stay. For " a b " begin is 1 and end is 4, which gives "a b".
std::string trimmed(std::string_view s) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decode(s, i);
    if (!space(c)) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

// Pieces between commas and white space, joined by single commas.
std::string joinedDNS(std::string_view s) {
  std::string out, piece;
  auto flush = [&] {
    // Neighbouring separators leave an empty piece, which is dropped, so "a, ,b " becomes "a,b".
    if (piece.empty()) return;
    if (!out.empty()) out += ',';
    out += piece;
    piece.clear();
  };
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decode(s, i);
    if (c == ',' || space(c)) flush();
    else piece.append(s.substr(i, n));
    i += n;
  }
  // The last piece has no separator after it when the text ends there.
  flush();
  return out;
}

// Frees the engine's text on every way out of prepare, exceptions included; views of the text must
// not outlive it.
struct Reply {
  char* text;
  ~Reply() { NVFree(text); }
};

}  // namespace

ImportDraft ProfileStore::inspect(std::span<const uint8_t> bytes) {
  ImportDraft draft;
  draft.document = text(bytes);
  // The reader's own error is not kept here: a document that is not JSON is simply refused.
  Json doc = Json::parse(draft.document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw ProfileIssue(C::invalid);

  const Json* profile = &doc;
  // Any one of the three keys makes the document a wrapper, and then all three are required. A
  // profile with a stray "format" is refused, not read as a bare one.
  bool wrapper = find(doc, "format") || find(doc, "profile") || find(doc, "trust_pem");
  if (wrapper) {
    const Json* format = find(doc, "format");
    const Json* inner = find(doc, "profile");
    const Json* pem = find(doc, "trust_pem");
    if (!format || !format->is_string() || format->get_ref<const std::string&>() != kFormat) throw ProfileIssue(C::invalid);
    if (!inner || !inner->is_object() || !pem || !pem->is_string()) throw ProfileIssue(C::invalid);
    profile = inner;
  }

  const Json* origin = find(*profile, "origin");
  if (!origin || !origin->is_string()) throw ProfileIssue(C::invalid);
  auto url = boost::urls::parse_uri(origin->get_ref<const std::string&>());
  if (!url || url->scheme() != "https" || !url->has_authority()) throw ProfileIssue(C::invalid);
  std::string host = url->host();
  if (host.empty()) throw ProfileIssue(C::invalid);

  const Json* addresses = find(*profile, "addresses");
  if (!addresses || !addresses->is_array() || addresses->empty()) throw ProfileIssue(C::invalid);
  bool has4 = false, has6 = false;
  for (const auto& a : *addresses) {
    if (!a.is_string()) throw ProfileIssue(C::invalid);
    // Text that is neither kind of literal is passed over here: it is no error, but it adds no
    // default resolver.
    has4 = has4 || ipv4Literal(a.get_ref<const std::string&>());
    has6 = has6 || ipv6Literal(a.get_ref<const std::string&>());
  }

  // The URL's host keeps the brackets of an IPv6 literal, which the address parser does not take.
  // They are put back when the dial address is built.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // A dial address in the profile wins over the origin. When there is none and the origin's host
  // is a name, the default stays empty, and needsDialAddress is set from that below.
  if (const Json* dial = find(*profile, "dial_address"); nonEmptyText(dial)) {
    draft.defaultDialAddress = dial->get<std::string>();
  } else if (ipv4Literal(host) || ipv6Literal(host)) {
    std::string port(kDefaultPort);
    if (url->has_port() && !url->port().empty()) {
      // The port's value, as the number it writes (leading zeros dropped).
      uint64_t n = 0;
      auto digits = url->port();
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc() || end != digits.data() + digits.size()) throw ProfileIssue(C::invalid);
      // Writing the number back normalizes it: "0443" is read as 443 and becomes "443".
      port = std::to_string(n);
    }
    draft.defaultDialAddress = ipv4Literal(host) ? host + ":" + port : "[" + host + "]:" + port;
  }

  if (has4) draft.defaultDNS = defaultIPv4Resolver;
  // With both families the text is the IPv4 resolver, a comma and a space, then the IPv6 one;
  // joinedDNS drops the space later.
  if (has6) draft.defaultDNS += std::string(has4 ? ", " : "") + defaultIPv6Resolver;

  // A wrapper brings its certificate in "trust_pem"; a bare profile only names a file, so the
  // certificate must be supplied to prepare.
  draft.needsCertificate = !wrapper && nonEmptyText(find(*profile, "trust_file"));
  draft.needsDialAddress = draft.defaultDialAddress.empty();
  draft.embeddedCertificate = wrapper && nonEmptyText(find(doc, "trust_pem"));
  draft.id = UUID::random();
  return draft;
}

SavedProfile ProfileStore::prepare(const ImportDraft& draft, std::string_view dns, const std::optional<Bytes>& pem,
                                   std::string_view dialAddress) {
  return prepare(draft, dns, pem, dialAddress, NVPrepare);
}

SavedProfile ProfileStore::prepare(const ImportDraft& draft, std::string_view dns, const std::optional<Bytes>& pem,
                                   std::string_view dialAddress, const PrepareCall& engine) {
  // Refuses both a missing certificate and one the draft did not ask for.
  if (draft.needsCertificate != pem.has_value()) throw ProfileIssue(C::certificate);
  std::string trust = pem ? text(*pem) : std::string();
  // An address passed for a draft that already has one is ignored, not refused.
  std::string dial = draft.needsDialAddress ? trimmed(dialAddress) : std::string();
  std::string servers = joinedDNS(dns);

  // A NUL would cut the text short on its way into the engine.
  auto hasNUL = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (hasNUL(dial) || hasNUL(servers) || hasNUL(draft.document)) throw ProfileIssue(C::invalid);
  // The limits apply after trimming and joining, so surplus white space does not count.
  if (dial.size() > dialAddressLimit || servers.size() > dnsTextLimit) throw ProfileIssue(C::invalid);

  Reply reply{engine(draft.document.c_str(), trust.c_str(), dial.c_str(), servers.c_str())};
  if (!reply.text) throw ProfileIssue(C::invalid);
  std::string_view answer(reply.text);
  Json parsed = Json::parse(answer, nullptr, false);
  if (parsed.is_object()) {
    // Three words name the input at fault; any other error word becomes invalid. An answer without
    // a textual "error" goes on to SavedProfile.
    if (const Json* word = find(parsed, "error"); word && word->is_string()) {
      const auto& w = word->get_ref<const std::string&>();
      if (w == "trust") throw ProfileIssue(C::certificate);
      if (w == "dial") throw ProfileIssue(C::endpoint);
      if (w == "dns") throw ProfileIssue(C::dns);
      throw ProfileIssue(C::invalid);
    }
  }
  // The span points into the engine's buffer, which reply frees only after the result has been
  // constructed.
  return SavedProfile(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
}

SavedProfile ProfileStore::prepareIssued(std::span<const uint8_t> document) {
  ImportDraft draft = inspect(document);
  Json doc = Json::parse(draft.document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw ProfileIssue(C::invalid);
  // Only the distribution wrapper: a bare profile would need a certificate from elsewhere.
  const Json* format = find(doc, "format");
  // inspect also accepts bare profiles, so the wrapper's format is required here once more.
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != kFormat) throw ProfileIssue(C::invalid);
  // Nothing can be asked for on this path, so a document whose origin is a host name must bring
  // its own dial address.
  if (draft.needsDialAddress || draft.needsCertificate) throw ProfileIssue(C::invalid);
  return prepare(draft, draft.defaultDNS, std::nullopt, "");
}

}  // namespace nv::app
