/*
 * Moves DNS messages between clients and upstream resolvers. serveDNS reads queries from one
 * connection and hands each to lookup, which tries the eligible resolvers in order until one gives
 * a usable reply. Each attempt is an exchange over a new connection, dialled directly for policy
 * names and through the tunnel for others. When the reply calls for a recovery, recoverDirectDNS
 * asks the same resolver again over HTTPS. What to answer is decided by the message functions; the
 * work here is I/O, deadlines and fallback.
 */
#include "core/internal/resolver/resolver.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "core/internal/config/settings.hpp"
#include "core/internal/resolver/dns_recovery.hpp"
#include "core/net/https.hpp"

namespace nv::resolver {
namespace asio = boost::asio;

namespace {

constexpr const char* kDNSMessageType = "application/dns-message";
constexpr uint16_t kDNSPort = 53;
constexpr uint16_t kHTTPSPort = 443;
constexpr size_t kMaxDoHHeaders = 16384;

// Reads exactly buf.size() bytes of a stream; the end of the stream before the first byte is
// ErrEOF, after it ErrUnexpectedEOF.
asio::awaitable<Error> readFull(netconn::Conn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.read(buf.subspan(got));
    if (!r) co_return r.err;
    if (r.value == 0) co_return got == 0 ? net::ErrEOF : net::ErrUnexpectedEOF;
    got += r.value;
  }
  co_return nullptr;
}

}  // namespace

// Off TCP, one read is one message. On TCP, a two-byte length with the high byte first comes
// before the message: 0x01 0x2c means 300 bytes. The result is a copy, so the caller can reuse the
// buffer for the next message.
asio::awaitable<Result<std::vector<uint8_t>>> readDNS(netconn::Conn& conn, std::string_view network,
                                                      std::span<uint8_t> buffer) {
  if (network != "tcp") {
    auto r = co_await conn.read(buffer);
    if (!r) co_return r.err;
    co_return std::vector<uint8_t>(buffer.begin(), buffer.begin() + ptrdiff_t(r.value));
  }
  uint8_t head[2];
  Error err = co_await readFull(conn, head);
  if (err) co_return err;
  size_t len = size_t(head[0]) << 8 | head[1];
  // Checked before the body is read, so a bad length can neither overrun the buffer nor leave the
  // reader waiting for bytes that do not fit.
  if (len < dns::kHeaderLen || len > buffer.size()) co_return dns::ErrBadFrame;
  err = co_await readFull(conn, buffer.first(len));
  if (err) co_return err;
  co_return std::vector<uint8_t>(buffer.begin(), buffer.begin() + ptrdiff_t(len));
}

asio::awaitable<Error> writeDNS(netconn::Conn& conn, std::string_view network, std::span<const uint8_t> message) {
  if (network != "tcp") co_return co_await conn.write(message);
  // The length prefix and the message go out in a single write, and a framing error returns before
  // anything is sent.
  auto framed = dns::frame(message);
  if (framed.err) co_return framed.err;
  co_return co_await conn.write(framed.value);
}

Resolver::Resolver(ResolverEnv env) : env_(std::move(env)) {}

// Without a clock in the environment, durations are used as they are.
std::chrono::nanoseconds Resolver::real(std::chrono::nanoseconds d) const {
  return env_.clock ? env_.clock->real(d) : d;
}

asio::awaitable<void> Resolver::serveDNS(ContextPtr ctx, netconn::ConnPtr conn, std::string network) {
  std::vector<uint8_t> buffer(dns::kMaxMessage);
  for (;;) {
    // Set anew for each query, so the idle time counts from the end of the previous answer.
    conn->setReadDeadline(std::chrono::steady_clock::now() + real(env_.timeouts.idle));
    auto query = co_await readDNS(*conn, network, buffer);
    if (!query) co_return;
    auto answering = lookup(ctx, std::move(query.value), network);
    auto response = co_await std::move(answering);
    // A dropped query has an empty response; the connection stays open for the next one.
    if (response.empty()) continue;
    conn->setWriteDeadline(std::chrono::steady_clock::now() + real(env_.timeouts.write));
    Error err = co_await writeDNS(*conn, network, response);
    if (err) co_return;
  }
}

asio::awaitable<std::vector<uint8_t>> Resolver::lookup(ContextPtr ctx, std::vector<uint8_t> query,
                                                       std::string network) {
  auto plan = planQuery(query, env_.answer);
  if (plan.kind != QueryPlan::forward) co_return std::move(plan.response);
  // The exchanges below take the query and this message by reference. Both live in this
  // coroutine's frame, which outlasts each awaited call.
  const dns::Message& m = plan.query;
  const bool policyName = plan.policyName;
  const std::string tcp = "tcp";
  bool eligible = false;
  for (const IPAddr& resolver : env_.resolvers) {
    if (!eligibleResolver(resolver, policyName, env_.answer)) continue;
    // Counts a query once, at its first eligible resolver, however many resolvers or TCP retries
    // follow.
    if (!eligible) {
      eligible = true;
      if (auto* counter = policyName ? env_.directDns : env_.vpnDns) counter->fetch_add(1);
    }
    auto asking = exchange(ctx, query, m, network, resolver, policyName);
    auto reply = co_await std::move(asking);
    // A failed or truncated UDP exchange is repeated over TCP with the same resolver. If that
    // fails too, the next resolver is tried and the truncated reply is not used.
    if (network == "udp" && (!reply || reply.value.message.header.tc)) {
      auto again = exchange(ctx, query, m, tcp, resolver, policyName);
      reply = co_await std::move(again);
      if (!reply) continue;
    }
    if (!reply || ctx->err()) continue;

    auto decision = answerReply(m, policyName, reply.value.bytes, reply.value.message, env_.answer);
    std::vector<uint8_t> response = std::move(decision.response);
    if (decision.recover) {
      // The outcome of a recovery is final: if it fails the client gets SERVFAIL, and the
      // remaining resolvers are not asked.
      auto recovering = recoverDirectDNS(ctx, query, m, resolver);
      auto fetched = co_await std::move(recovering);
      response = fetched ? answerRecovered(m, fetched.value.message, env_.answer) : dnsError(m, dns::kServFail);
    }
    co_return limitResponse(std::move(response), m, network);
  }
  // REFUSED says that no resolver was eligible, SERVFAIL that at least one was but none gave a
  // usable reply.
  co_return dnsError(m, eligible ? dns::kServFail : dns::kRefused);
}

asio::awaitable<Result<DNSReply>> Resolver::exchange(ContextPtr ctx, std::span<const uint8_t> query,
                                                     const dns::Message& message, std::string network,
                                                     IPAddr resolver, bool direct) {
  auto limit = network == "udp" ? env_.timeouts.udp : env_.timeouts.tcp;
  // One time limit covers dialling, writing and reading together. Each return below calls cancel()
  // first.
  auto [bounded, cancel] = Context::withTimeout(ctx, real(limit));
  const netconn::DialFunc& dial = direct ? env_.direct : env_.tunnel;
  if (!dial) {
    cancel();
    co_return makeError(direct ? "no direct DNS path" : "no tunnel DNS path");
  }
  std::string address = AddrPort(resolver, kDNSPort).str();
  auto dialing = dial(bounded, network, address);
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    cancel();
    co_return dialed.err;
  }
  netconn::ConnPtr conn = std::move(dialed.value);
  auto ex = co_await asio::this_coro::executor;
  // The bound or the network's end closes the connection, which ends a waiting read.
  auto closing = bounded->onDone(ex, [conn] { conn->close(); });
  conn->setReadDeadline(bounded->deadline());
  conn->setWriteDeadline(bounded->deadline());

  Error err = co_await writeDNS(*conn, network, query);
  // Holds the write's error if there was one; otherwise the read below replaces it.
  Result<std::vector<uint8_t>> got(err);
  if (!err) {
    // Not zeroed: only the bytes read are ever looked at.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(dns::kMaxMessage);
    got = co_await readDNS(*conn, network, std::span<uint8_t>(buffer.get(), dns::kMaxMessage));
  }
  conn->close();
  cancel();
  if (!got) co_return got.err;
  // A reply that does not match the query counts as a failed exchange, so lookup falls back just
  // as it does after a network error.
  auto parsed = parseDNSReply(got.value, message);
  if (parsed.err) co_return parsed.err;
  co_return DNSReply{std::move(got.value), std::move(parsed.value)};
}

asio::awaitable<Result<DNSReply>> Resolver::recoverDirectDNS(ContextPtr ctx, std::span<const uint8_t> query,
                                                             const dns::Message& message, IPAddr resolver) {
  std::string host;
  const std::string key = resolver.str();
  // Addresses are compared in text form and the first matching row wins. A resolver without a row
  // has no HTTPS endpoint and cannot be recovered from.
  for (const auto& row : config::settings().dnsOverHTTPS) {
    if (row.address.str() == key) {
      host = row.host;
      break;
    }
  }
  if (host.empty()) co_return ErrNoAuthenticatedEndpoint;

  auto [bounded, cancel] = Context::withTimeout(ctx, real(env_.timeouts.recovery));
  net::HttpRequest request;
  request.method = "POST";
  request.url = "https://" + host + "/dns-query";
  request.headers = {{"Content-Type", kDNSMessageType}, {"Accept", kDNSMessageType}};
  // The query is sent unchanged, including its ID, which the reply must repeat to be accepted.
  request.body.assign(query.begin(), query.end());

  net::HttpsOptions options;
  options.trustPEM = env_.dohTrustPEM;
  options.dialer.control = env_.control;
  options.dialer.timeout = real(env_.timeouts.recovery);
  options.timeout = real(env_.timeouts.recovery);
  options.maxHeaderBytes = kMaxDoHHeaders;
  // One byte past the largest DNS message, so that an over-long body is seen as such.
  options.maxBody = kMaxAuthenticatedBody + 1;
  // The connection goes to the resolver's own address while the URL carries the host name, so the
  // name does not have to be resolved first.
  options.connectTo =
      env_.dohConnectTo ? env_.dohConnectTo(resolver) : AddrPort(resolver, kHTTPSPort).str();

  auto fetching = net::fetch(bounded, std::move(request), std::move(options));
  auto response = co_await std::move(fetching);
  cancel();
  if (!response) co_return response.err;
  const auto& r = response.value;
  std::string contentType = r.header("content-type").value_or("");
  // Checked ahead of the truncation flag, so a long error page is reported as a bad response and
  // not as a bad body.
  if (r.status != 200 || !dnsMessageMediaType(contentType)) co_return ErrInvalidAuthenticatedResponse;
  if (r.truncated) co_return ErrInvalidAuthenticatedBody;
  std::vector<uint8_t> body(r.body.begin(), r.body.end());
  auto reply = recoveredReply(r.status, contentType, body, message);
  if (reply.err) co_return reply.err;
  co_return DNSReply{std::move(body), std::move(reply.value)};
}

}  // namespace nv::resolver
