// The enrollment fetch: one HTTPS POST with a device token to the enrollment service, trusting
// only the roots that come with the enrollment configuration, reduced to a code, a retry delay
// and, on success, the profile text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"

namespace nv::enrollment {

// Codes besides the HTTP statuses.
inline constexpr int kTransportFailure = -1;  // time-outs and the context's deadline included
inline constexpr int kCertificateFailure = -2;
inline constexpr int kBadInput = -3;  // refused before any connection
inline constexpr int kBadBody = -4;   // a 200 whose body is too large, not UTF-8 or holds a NUL
inline constexpr int kCanceled = -5;

inline constexpr size_t kMaxBody = 1048576;
inline constexpr int64_t kDefaultRetryAfter = 60;

struct FetchResult {
  int code = kTransportFailure;
  int64_t retryAfter = 0;  // whole seconds; only for statuses other than 200
  std::string body;        // only with 200
};

// Checks made before any connection; false gives kBadInput.
bool validURL(std::string_view url);
bool validToken(std::string_view token);
bool validTrust(std::string_view pem);

// The "Retry-After" value in seconds: a positive decimal integer, else the default.
int64_t retryAfterSeconds(std::string_view header);

boost::asio::awaitable<FetchResult> Fetch(ContextPtr ctx, std::string url, std::string trustPEM, std::string token);

// Runs Fetch on the calling thread's own event loop; returns when it has ended.
FetchResult FetchBlocking(ContextPtr ctx, std::string url, std::string trustPEM, std::string token);

}  // namespace nv::enrollment
