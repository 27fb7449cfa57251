/*
 * Reads the leased address pair out of response headers and turns refused statuses into errors.
 * The lookups go through headerValues, which returns every match, so a repeated header is noticed
 * and refused instead of the first one winning.
 */
#include "core/internal/tunnel/lease.hpp"

#include "core/base/ascii.hpp"

namespace nv::tunnel {

namespace {

// Exactly one header must hold a global unicast IPv4 address. Absent, repeated and unparsable
// values all give nullopt, and ReadAddressLease reports them alike.
std::optional<IPAddr> leaseAddress(const Headers& h, std::string_view name) {
  auto values = headerValues(h, name);
  if (values.size() != 1) return std::nullopt;
  auto a = IPAddr::parse(values[0]);
  if (!a || !a->is4() || !a->isGlobalUnicast()) return std::nullopt;
  return a;
}

}  // namespace

std::vector<std::string> headerValues(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h)
    if (asciiEqualFold(k, name)) out.push_back(v);
  return out;
}

bool VersionMatches(const Headers& headers, bool lease) {
  auto v = headerValues(headers, kVersionHeader);
  if (!lease) return v.empty();
  return v.size() == 1 && v[0] == "2";
}

Result<AddressLease> ReadAddressLease(const Headers& headers) {
  auto addr = leaseAddress(headers, kAddressHeader);
  auto gw = leaseAddress(headers, kGatewayHeader);
  if (!addr || !gw || !VersionMatches(headers, true) || *addr == *gw)
    return errorf("%w: invalid v2 address lease", {ErrPolicy});
  return AddressLease{*addr, *gw};
}

Error ResponseError(int status) {
  Error cause;
  if (status == 409 || status == 429 || status >= 500) cause = makeError("exit temporarily unavailable");
  else if (status == 401 || status == 403 || status == 404) cause = ErrAdmission;
  else cause = errorf("%w: incompatible tunnel response", {ErrPolicy});
  return withStatus(status, errorf("%w (HTTP %d)", {cause, status}));
}

}  // namespace nv::tunnel
