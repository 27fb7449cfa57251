// The invalid-packet error, the mapping of a refused HTTP status, and the
// v2 leased address read from response headers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/errors.hpp"
#include "core/base/ip.hpp"
#include "core/base/packet_queue.hpp"

namespace nv::tunnel {

inline const Error ErrPacket = makeError("invalid IP packet");

inline constexpr std::string_view kVersionHeader = "X-Neravel-Version";
inline constexpr std::string_view kAddressHeader = "X-Neravel-Address";
inline constexpr std::string_view kGatewayHeader = "X-Neravel-Gateway";

// Header fields in arrival order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::vector<std::string> headerValues(const Headers& h, std::string_view name);

struct AddressLease {
  IPAddr Address;  // this session's address on the server side
  IPAddr Gateway;  // the server side's own address
};

Result<AddressLease> ReadAddressLease(const Headers& headers);
// With lease set: exactly one version header "2"; otherwise no version header at all.
bool VersionMatches(const Headers& headers, bool lease);
// "<cause> (HTTP <status>)" carrying the status; 409, 429 and 5xx are temporary, 401, 403 and
// 404 the admission refusal, anything else an incompatible response.
Error ResponseError(int status);

}  // namespace nv::tunnel
