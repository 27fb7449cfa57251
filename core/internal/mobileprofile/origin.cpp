/*
 * Narrows origin URLs and port texts to the forms a profile may use and answers nullopt for the
 * rest, so callers test one optional.
 */
#include "core/internal/mobileprofile/origin.hpp"

namespace nv::mobileprofile {

std::optional<OriginParts> checkedOrigin(std::string_view text) {
  auto o = parseOrigin(text);
  if (!o || o->hasQuery || o->hasFragment || o->scheme != "https" || o->userinfo || o->host.empty())
    return std::nullopt;
  if (!o->path.empty() && o->path != "/") return std::nullopt;
  return o;
}

std::optional<uint16_t> originPort(std::string_view port) {
  // With five digits at most, v stays below 100000 and cannot overflow; "0443" gives 443.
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
