// The HTTPS client shared by the engine and the application: one request per connection,
// HTTP/2 or HTTP/1.1 by ALPN over the TLS client, no compression, no redirects followed,
// bounded headers and body, a deadline for the whole exchange and the interface-bound dial.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/net/tls.hpp"

namespace nv::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // https only
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // names in lower case
  std::string body;
  // The body went past the limit (or declared more than it): reading stopped there.
  bool truncated = false;
  std::optional<uint64_t> contentLength;
  std::string protocol;  // "h2" or "http/1.1"

  // The first value of a header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpsOptions {
  std::string trustPEM;                  // PEM roots; empty: the system roots
  Dialer dialer;                         // its control binds sockets to an interface
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  size_t maxBody = 1 << 20;              // bytes kept; one byte more marks the response truncated
  size_t maxHeaderBytes = 64 << 10;
  std::chrono::nanoseconds timeout = 30s;  // the whole exchange
  // Longest wait for the next bytes from the server, from the start of the exchange on
  // (lookup, connect and handshake included); 0: no such limit.
  std::chrono::nanoseconds idleTimeout{0};
  std::chrono::nanoseconds handshakeTimeout{0};  // the TLS handshake; 0: the whole timeout
  std::string connectTo;                 // a literal "IP:port" to dial instead of the URL's host
};

inline const Error ErrURL = makeError("https: unsupported URL");
inline const Error ErrHeaderLimit = makeError("https: response headers too large");
inline const Error ErrProtocol = makeError("https: malformed response");
inline const Error ErrIdle = withKinds(kindTimeout | kindTemporary, makeError("https: no data within the idle limit"));

// Dial and lookup failures carry kindDNS or the dial's own error; TLS failures wrap the TLS
// client's errors (ErrCertificate among them); the deadline gives ErrDeadlineExceeded and the
// idle limit ErrIdle.
boost::asio::awaitable<Result<HttpResponse>> fetch(ContextPtr ctx, HttpRequest request, HttpsOptions options);

}  // namespace nv::net
