/*
 * Splits a URI with Boost.URL and copies each part into an OriginURL, so the result does not
 * depend on the caller's text. The host is kept in three spellings, because callers differ in
 * whether they want escapes and canonical addresses. A last step repairs hosts that begin with an
 * IPv4 address but go on after it.
 */
#include "core/net/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base/ascii.hpp"

namespace nv::net {

namespace urls = boost::urls;

std::optional<OriginURL> parseOriginURL(std::string_view text) {
  auto r = urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!r) return std::nullopt;
  const urls::url_view& u = *r;
  OriginURL o;
  o.scheme = asciiLower(std::string_view(u.scheme()));
  o.hasAuthority = u.has_authority();
  o.userinfo = u.has_userinfo();
  // True even for "h:", where the port text is empty.
  o.hasPort = u.has_port();
  o.port = std::string(u.port());
  o.authority = std::string(u.encoded_authority());
  o.path = std::string(u.encoded_path());
  o.hasQuery = u.has_query();
  o.hasFragment = u.has_fragment();
  if (o.hasAuthority) {
    switch (u.host_type()) {
      case urls::host_type::name: o.hostKind = OriginURL::HostKind::name; break;
      case urls::host_type::ipv4: o.hostKind = OriginURL::HostKind::ipv4; break;
      case urls::host_type::ipv6: o.hostKind = OriginURL::HostKind::ipv6; break;
      case urls::host_type::ipvfuture: o.hostKind = OriginURL::HostKind::ipvfuture; break;
      default: break;
    }
    o.encodedHost = std::string(u.encoded_host_address());
    // The brackets must go here so that encodedHost matches host, which has none.
    if (o.encodedHost.size() > 1 && o.encodedHost.front() == '[' && o.encodedHost.back() == ']')
      o.encodedHost = o.encodedHost.substr(1, o.encodedHost.size() - 2);
    o.host = std::string(u.host_address());
    // Canonical text: 2001:DB8:0::1 becomes 2001:db8::1.
    if (o.hostKind == OriginURL::HostKind::ipv6) o.normalHost = u.host_ipv6_address().to_string();
    else if (o.hostKind == OriginURL::HostKind::ipv4) o.normalHost = u.host_ipv4_address().to_string();
    else o.normalHost = u.host();
    if (o.hostKind == OriginURL::HostKind::ipv4 || o.hostKind == OriginURL::HostKind::ipv6)
      o.ip = IPAddr::parse(o.host);
  }
  // A path right after the authority must start with "/"; one that does not is the rest of a
  // name the parser cut short after an IPv4 address.
  if (o.hasAuthority && !o.path.empty() && o.path[0] != '/') {
    if (o.hostKind != OriginURL::HostKind::ipv4 || o.hasPort) return std::nullopt;
    size_t slash = o.path.find('/');
    // Taken before path is overwritten. For "203.0.113.5.:8443" the tail is ".:8443", which then
    // splits into port "8443" and host tail ".".
    std::string tail = o.path.substr(0, slash);
    o.path = slash == std::string::npos ? std::string() : o.path.substr(slash);
    o.authority += tail;
    if (size_t colon = tail.find(':'); colon != std::string::npos) {
      o.hasPort = true;
      o.port = tail.substr(colon + 1);
      tail.resize(colon);
    }
    if (tail.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    o.host += tail;
    o.encodedHost += tail;
    o.normalHost += tail;
    o.hostKind = OriginURL::HostKind::name;
    // The whole host is now a name, so the address parsed from its first part must not remain.
    o.ip.reset();
    o.dottedIPv4 = true;
  }
  return o;
}

}  // namespace nv::net
