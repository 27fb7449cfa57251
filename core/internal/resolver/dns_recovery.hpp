// The checks on an answer fetched again over DNS-over-HTTPS, without I/O: the HTTP client
// hands over status, Content-Type and body, and gets the reply or the failure that makes the
// query SERVFAIL.
#pragma once

#include <span>
#include <string_view>

#include "core/base/error.hpp"
#include "core/internal/dns/message.hpp"

namespace nv::resolver {

inline const Error ErrNoAuthenticatedEndpoint = makeError("no authenticated DNS endpoint for this resolver");
inline const Error ErrInvalidAuthenticatedResponse = makeError("invalid authenticated DNS response");
inline const Error ErrInvalidAuthenticatedBody = makeError("invalid authenticated DNS body");
inline const Error ErrTruncatedAuthenticatedResponse = makeError("truncated authenticated DNS response");

inline constexpr size_t kMaxAuthenticatedBody = 65535;

// Whether a Content-Type value is the DNS message media type, parameters allowed.
bool dnsMessageMediaType(std::string_view contentType);

// The fetched reply: status 200 with the DNS message media type, a body of at most 65,535
// bytes that answers the query (parseDNSReply) and is not truncated.
Result<dns::Message> recoveredReply(int status, std::string_view contentType,
                                    std::span<const uint8_t> body, const dns::Message& query);

}  // namespace nv::resolver
