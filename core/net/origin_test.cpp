#include "core/net/origin.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace nv::net {
namespace {

// Every part in one line, so a row shows at a glance which form each caller reads: the
// CONNECT-IP session takes encodedHost and the authority, the stream tunnel normalHost and
// the authority without an empty port, profile checks host, ip, port and path.
std::string parts(const OriginURL& o) {
  static constexpr const char* kinds[] = {"none", "name", "ipv4", "ipv6", "ipvfuture"};
  std::string s = o.scheme + " " + kinds[static_cast<int>(o.hostKind)] + " enc=" + o.encodedHost +
                  " host=" + o.host + " norm=" + o.normalHost + " ip=" + (o.ip ? o.ip->str() : "-") +
                  " port=" + (o.hasPort ? "'" + o.port + "'" : "-") + " auth=" + o.authority + " path=" + o.path;
  if (!o.hasAuthority) s += " no-authority";
  if (o.userinfo) s += " userinfo";
  if (o.hasQuery) s += " query";
  if (o.hasFragment) s += " fragment";
  if (o.dottedIPv4) s += " dotted";
  return s;
}

TEST(OriginURL, PartsWhereTheCallersDiffer) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: no URI
  };
  const Case cases[] = {
      {"HTTPS://Exit.Example.NET:8443/",
       "https name enc=Exit.Example.NET host=Exit.Example.NET norm=Exit.Example.NET ip=- port='8443' "
       "auth=Exit.Example.NET:8443 path=/"},
      // An escape is kept by the session, decoded by the tunnel and the profile checks.
      {"https://ex%41mple.net/",
       "https name enc=ex%41mple.net host=exAmple.net norm=exAmple.net ip=- port=- auth=ex%41mple.net path=/"},
      {"https://%31.2.3.4/", "https name enc=%31.2.3.4 host=1.2.3.4 norm=1.2.3.4 ip=- port=- auth=%31.2.3.4 path=/"},
      // IPv6 as written for the session and the profile checks, canonical for the tunnel.
      {"https://[2001:DB8:0::1]/",
       "https ipv6 enc=2001:DB8:0::1 host=2001:DB8:0::1 norm=2001:db8::1 ip=2001:db8::1 port=- "
       "auth=[2001:DB8:0::1] path=/"},
      {"https://[v1.x]:8", "https ipvfuture enc=v1.x host=v1.x norm=[v1.x] ip=- port='8' auth=[v1.x]:8 path="},
      {"https://203.0.113.5", "https ipv4 enc=203.0.113.5 host=203.0.113.5 norm=203.0.113.5 ip=203.0.113.5 port=- "
                              "auth=203.0.113.5 path="},
      // A trailing dot makes an IPv4 address a name: profile checks take it, the session and
      // the tunnel refuse it.
      {"https://203.0.113.5./",
       "https name enc=203.0.113.5. host=203.0.113.5. norm=203.0.113.5. ip=- port=- auth=203.0.113.5. path=/ dotted"},
      {"https://203.0.113.5.:8443",
       "https name enc=203.0.113.5. host=203.0.113.5. norm=203.0.113.5. ip=- port='8443' auth=203.0.113.5.:8443 "
       "path= dotted"},
      {"https://1.2.3.4.5/x", "https name enc=1.2.3.4.5 host=1.2.3.4.5 norm=1.2.3.4.5 ip=- port=- auth=1.2.3.4.5 "
                              "path=/x dotted"},
      {"https://203.0.113.5x/", ""},
      {"https://203.0.113.5:80./", ""},
      // An empty port: the session sends "h:", the tunnel "h" and dials port 443, launch refuses it.
      {"https://h:/", "https name enc=h host=h norm=h ip=- port='' auth=h: path=/"},
      {"https://h:99999", "https name enc=h host=h norm=h ip=- port='99999' auth=h:99999 path="},
      // The session, the tunnel and checkedOrigin refuse these; the raw profile parse passes them.
      {"https://h/?", "https name enc=h host=h norm=h ip=- port=- auth=h path=/ query"},
      {"https://h/#a?b", "https name enc=h host=h norm=h ip=- port=- auth=h path=/ fragment"},
      {"https://@h/a", "https name enc=h host=h norm=h ip=- port=- auth=@h path=/a userinfo"},
      {"https:/h", "https none enc= host= norm= ip=- port=- auth= path=/h no-authority"},
      {"https:///", "https name enc= host= norm= ip=- port=- auth= path=/"},
      {"exit.example.net", ""},
      {"https://h h/", ""},
  };
  for (const auto& c : cases) {
    auto o = parseOriginURL(c.text);
    EXPECT_EQ(o ? parts(*o) : "", c.want) << c.text;
  }
  EXPECT_EQ(parseOriginURL("https://h:/")->portOr443(), "443");
  EXPECT_EQ(parseOriginURL("https://h")->portOr443(), "443");
  EXPECT_EQ(parseOriginURL("https://h:8443")->portOr443(), "8443");
}

}  // namespace
}  // namespace nv::net
