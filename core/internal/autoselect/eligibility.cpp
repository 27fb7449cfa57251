/*
 * Judges whether a server may be picked automatically, and refuses when in doubt. Eligible looks
 * at the identifier and name alone; Allowed runs it first, then requires a literal public dial
 * address with a non-zero port and an origin whose host is a public address or a name other than
 * localhost. The excluded identifier, the French address and the managed endpoint come from the
 * settings at each call.
 */
#include "core/internal/autoselect/eligibility.hpp"

#include <memory>
#include <mutex>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "core/base/ascii.hpp"
#include "core/internal/config/settings.hpp"
#include "core/internal/mobileprofile/origin.hpp"

namespace nv::autoselect {
namespace {

constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";
// U+1F1EB U+1F1F7, searched as bytes.
constexpr std::string_view kFrenchFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";

// Accepts lower-case hex only, so the caller lower-cases first.
bool serverID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// A compiled pattern is not safe for concurrent matching; each call gets its own matcher,
// made from one shared pattern.
const icu::RegexPattern* franceLabel() {
  static std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    // The word must stand between non-letters or the ends of the name: "FR1" matches because a
    // digit is no letter, "Frankfurt" does not.
    auto src = icu::UnicodeString::fromUTF8(
        "(?i)(^|[^\\p{L}])(fr|france|франция|франции|францию|французский)([^\\p{L}]|$)");
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(src, 0, pe, status));
    if (U_FAILURE(status)) p.reset();
    return p;
  }();
  return pattern.get();
}

bool matchesFrance(std::string_view name) {
  const auto* p = franceLabel();
  if (!p) return true;  // no pattern: judge every name French rather than let one through
  UErrorCode status = U_ZERO_ERROR;
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size())));
  // The matcher refers to `text` without copying it, so `text` must outlive it.
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(text, status));
  if (U_FAILURE(status)) return true;
  bool found = m->find(status);
  return U_FAILURE(status) || found;
}

const Prefix kShared = *Prefix::parse("100.64.0.0/10");

}  // namespace

bool Eligible(std::string_view id, std::string_view name) {
  std::string l = asciiLower(id);
  if (l == asciiLower(config::settings().excludedServerID) || l == kNilUUID || !serverID(l)) return false;
  if (name.find(kFrenchFlag) != std::string_view::npos) return false;
  return !matchesFrance(name);
}

bool publicEndpoint(const IPAddr& addr) {
  IPAddr a = addr.unmap();
  if (!a.isGlobalUnicast() || a.isPrivate()) return false;
  if (kShared.contains(a)) return false;
  return a != config::settings().frenchIP;
}

bool Allowed(std::string_view id, std::string_view name, const core::Options& options) {
  if (!Eligible(id, name)) return false;
  if (options.DialAddress == config::settings().managedV1()) return false;
  auto dial = AddrPort::parse(options.DialAddress);
  if (!dial || dial->port() == 0 || !publicEndpoint(dial->addr())) return false;
  auto origin = mobileprofile::checkedOrigin(options.Origin);
  if (!origin) return false;
  std::string host = origin->host;
  // Without this, "localhost." would pass as an ordinary name and "203.0.113.5." would not be read
  // as an address.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (auto ip = IPAddr::parse(host)) return publicEndpoint(*ip);
  return !host.empty() && asciiLower(host) != "localhost";
}

}  // namespace nv::autoselect
