/*
 * Sends one authenticated HTTPS POST and turns every outcome into a FetchResult. The URL, token
 * and trust anchors are checked before any network use, and only the given certificates are
 * trusted. The result's code is either the HTTP status or a local failure code; a body is returned
 * only with 200, and a retry delay is filled in for other statuses. The blocking variant runs the
 * same coroutine on an event loop of its own.
 */
#include "core/internal/enrollment/fetch.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "core/base/ascii.hpp"
#include "core/base/base64.hpp"
#include "core/internal/config/json.hpp"
#include "core/net/https.hpp"
#include "core/net/pem.hpp"
#include "core/net/tls.hpp"

namespace nv::enrollment {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The result is a view into the caller's text, which must outlive it.
std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

FetchResult code(int c) {
  FetchResult r;
  r.code = c;
  return r;
}

}  // namespace

bool validURL(std::string_view url) {
  // A fragment, even an empty one, and an empty query both count as present.
  if (url.find('#') != std::string_view::npos) return false;
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  return asciiEqualFold(u->scheme(), "https") && u->has_authority() && !u->has_userinfo() && !u->host().empty() &&
         !u->encoded_path().empty() && !u->has_query();
}

// The length is tested after decoding, so it means 32 bytes and not 32 characters.
bool validToken(std::string_view token) {
  auto raw = base64::decodeURLStrict(token);
  return raw && raw->size() == 32;
}

// Accepts one or more certificates with nothing but white space around and between them. Each must
// also parse as a certificate, so a bad bundle is refused before a connection is tried.
bool validTrust(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::string_view rest = trimSpace(pem);
  if (rest.empty()) return false;
  while (!rest.empty()) {
    if (rest.substr(0, begin.size()) != begin) return false;
    size_t e = rest.find(end);
    if (e == std::string_view::npos) return false;
    // One block at a time: nothing else may begin inside it.
    if (rest.substr(0, e).find("-----BEGIN", 1) != std::string_view::npos) return false;
    std::string_view left;
    // The slice runs exactly from the begin marker to the end marker, so a decoder that leaves
    // anything over did not read it as one block.
    auto block = net::decodePem(rest.substr(0, e + end.size()), &left);
    if (!block || block->type != "CERTIFICATE" || block->hasHeaders || !left.empty()) return false;
    if (!net::parsesAsCertificate(block->bytes)) return false;
    rest = trimSpace(rest.substr(e + end.size()));
  }
  return true;
}

// Reads whole seconds: "120" gives 120 and "+5" gives 5. Empty, zero, negative, overflowing or
// non-numeric values, HTTP dates among them, give the default, so the result does not ask for an
// immediate retry.
int64_t retryAfterSeconds(std::string_view header) {
  std::string_view v = trimSpace(header);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || negative) return kDefaultRetryAfter;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultRetryAfter;
    // Tested before multiplying, since signed overflow is undefined. At n = 922337203685477580 a 7
    // still fits and reaches INT64_MAX, while an 8 is refused.
    if (n > (INT64_MAX - (c - '0')) / 10) return kDefaultRetryAfter;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : kDefaultRetryAfter;
}

// The strings are taken by value because the coroutine may outlive the caller's arguments while
// suspended. A null context becomes the background one.
asio::awaitable<FetchResult> Fetch(ContextPtr ctx, std::string url, std::string trustPEM, std::string token) {
  if (!ctx) ctx = Context::background();
  if (!validURL(url) || !validToken(token) || !validTrust(trustPEM)) co_return code(kBadInput);

  net::HttpsOptions o;
  o.trustPEM = trustPEM;  // never empty here, so the system roots are never used
  o.dialer.timeout = 10s;
  o.handshakeTimeout = 10s;
  o.alpn = {"h2", "http/1.1"};
  o.maxBody = kMaxBody;
  o.maxHeaderBytes = 16384;
  // The request's context bounds the whole exchange; this only caps a context without deadline.
  o.timeout = 25s;

  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};

  auto resp = co_await net::fetch(ctx, std::move(req), std::move(o));
  if (!resp) {
    // Certificate failures are tested first, so they keep their own code even if the context was
    // cancelled too. The context is also asked directly, as a cancelled exchange may surface as
    // some other transport error.
    if (is(resp.err, ErrCertificate) || hasKind(resp.err, kindCertificate)) co_return code(kCertificateFailure);
    if (is(resp.err, ErrCanceled) || is(ctx->err(), ErrCanceled)) co_return code(kCanceled);
    co_return code(kTransportFailure);
  }
  const auto& r = resp.value;
  // Every other status ends here, other 2xx codes included; its body is dropped.
  if (r.status != 200) {
    FetchResult out;
    out.code = r.status;
    auto ra = r.header("retry-after");
    out.retryAfter = ra ? retryAfterSeconds(*ra) : kDefaultRetryAfter;
    co_return out;
  }
  // A declared length over the limit is refused even if fewer bytes arrived. A body of exactly
  // kMaxBody passes, but one with a NUL byte or invalid UTF-8 does not.
  if ((r.contentLength && *r.contentLength > kMaxBody) || r.truncated || r.body.size() > kMaxBody ||
      r.body.find('\0') != std::string::npos || !config::json::validUTF8(r.body))
    co_return code(kBadBody);
  FetchResult out;
  out.code = 200;
  // Moves from resp.value because r is a const reference to it; r.body must not be read after
  // this.
  out.body = std::move(resp.value.body);
  co_return out;
}

FetchResult FetchBlocking(ContextPtr ctx, std::string url, std::string trustPEM, std::string token) {
  asio::io_context io(1);
  auto f = asio::co_spawn(io, Fetch(std::move(ctx), std::move(url), std::move(trustPEM), std::move(token)),
                          asio::use_future);
  // Runs on the calling thread until the coroutine has finished, so the future is ready below;
  // get() also rethrows an exception that escaped it.
  io.run();
  return f.get();
}

}  // namespace nv::enrollment
