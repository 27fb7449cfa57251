// An origin URL ("https://host[:port][/]") split into its parts once. The parser only splits:
// each caller applies its own rule on scheme, path, query and the host form it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/ip.hpp"

namespace nv::net {

struct OriginURL {
  enum class HostKind { none, name, ipv4, ipv6, ipvfuture };

  std::string scheme;  // lower case
  bool hasAuthority = false;
  bool userinfo = false;
  HostKind hostKind = HostKind::none;
  std::string encodedHost;   // as written, escapes kept; an IP literal without its brackets
  std::string host;          // escapes decoded; an IP literal without its brackets
  std::string normalHost;    // decoded, addresses in canonical text (an IPvFuture keeps its brackets)
  std::optional<IPAddr> ip;  // the host when it is an IPv4 or IPv6 literal
  bool hasPort = false;
  std::string port;       // the port text as written, possibly empty
  std::string authority;  // as written
  std::string path;       // as written
  bool hasQuery = false;
  bool hasFragment = false;
  // An IPv4 address followed by more of the name ("1.2.3.4.", "1.2.3.4.5"): Boost.URL 1.81
  // stops the host after the address and reads the rest as a path, so the parts are taken
  // back here and the host is a name.
  bool dottedIPv4 = false;

  // The port text, or "443" when none or an empty one is written.
  std::string portOr443() const { return port.empty() ? "443" : port; }
};

// Parses with the URI grammar (RFC 3986); nullopt when the text is no URI.
std::optional<OriginURL> parseOriginURL(std::string_view text);

}  // namespace nv::net
