#include "core/internal/mobileprofile/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base/ascii.hpp"

namespace nv::mobileprofile {

std::optional<OriginParts> parseOrigin(std::string_view text) {
  auto r = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!r) return std::nullopt;
  const auto& u = *r;
  OriginParts o;
  o.scheme = asciiLower(std::string_view(u.scheme()));
  o.userinfo = u.has_userinfo();
  if (u.has_authority()) {
    o.host = std::string(u.host_address());
    if (u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6)
      o.ip = IPAddr::parse(o.host);
  }
  o.hasPort = u.has_port();
  o.port = std::string(u.port());
  o.path = std::string(u.encoded_path());
  // Boost.URL 1.81 reads "1.2.3.4." as the address 1.2.3.4 followed by the path ".", which the
  // URI grammar does not allow: take the name back up to the first "/" as host and port.
  if (u.has_authority() && !o.path.empty() && o.path[0] != '/') {
    if (u.host_type() != boost::urls::host_type::ipv4 || o.hasPort) return std::nullopt;
    size_t slash = o.path.find('/');
    std::string tail = o.path.substr(0, slash);
    o.path = slash == std::string::npos ? std::string() : o.path.substr(slash);
    if (size_t colon = tail.find(':'); colon != std::string::npos) {
      o.hasPort = true;
      o.port = tail.substr(colon + 1);
      tail.resize(colon);
    }
    o.host += tail;
    o.ip.reset();
    if (o.host.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  }
  return o;
}

std::optional<OriginParts> checkedOrigin(std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto o = parseOrigin(text);
  if (!o || o->scheme != "https" || o->userinfo || o->host.empty()) return std::nullopt;
  if (!o->path.empty() && o->path != "/") return std::nullopt;
  return o;
}

std::optional<uint16_t> originPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace nv::mobileprofile
