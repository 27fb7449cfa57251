/*
 * Opens TCP connections and runs client-side TLS 1.3 over them, as coroutines that report failures
 * as Error values. dialTCP resolves and connects; its socket can then go to
 * TLSConnection::handshake, which takes it over and returns a connection only once the peer is
 * verified. Reads, writes and queries all work on the stream held in Impl. A Watchdog bounds the
 * lookup and the handshake by breaking off the pending operation, so both check for cancellation
 * before they interpret the operation's own error code.
 */
#include "core/net/tls.hpp"

#include "core/net/trust.hpp"

#include <openssl/base.h>
#if !defined(OPENSSL_IS_BORINGSSL)
#error "BoringSSL is the only TLS library of this project"
#endif
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/dial.hpp"
#include "core/base/ip.hpp"
#include "core/base/watchdog.hpp"

namespace nv::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

Error sysError(const boost::system::error_code& ec, std::string_view what) {
  return makeError(std::error_code(ec.value(), std::system_category()), what);
}

// Maps stream errors to the values callers compare against. A clean end is ErrEOF, while a peer
// that drops the transport without a TLS close gives ErrUnexpectedEOF, so truncated data can be
// told from complete data.
Error ioError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == ssl::error::stream_truncated) return ErrUnexpectedEOF;
  // These codes arise when our own side cancels or closes the socket under a pending operation.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed;
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<uint32_t>(ec.value()), buf, sizeof buf);
    return makeError(std::string("tls: ") + buf);
  }
  return sysError(ec, "");
}

// Splits at the last colon, so "[::1]:443" gives host "::1" and port 443. The host may already be
// written when the port turns out to be invalid.
Error splitHostPort(const std::string& address, std::string& host, uint16_t& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return makeError("address " + address + ": missing port in address");
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ps = address.substr(colon + 1);
  // Five digits at most keeps stoul from overflowing; a value such as 70000 passes here and is
  // refused by the range check.
  if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos)
    return makeError("address " + address + ": invalid port");
  unsigned long v = std::stoul(ps);
  if (v > 65535) return makeError("address " + address + ": invalid port");
  port = static_cast<uint16_t>(v);
  return nullptr;
}

asio::ip::address toAsio(const IPAddr& a) {
  if (a.is4()) return asio::ip::address_v4(a.bytes4());
  return asio::ip::address_v6(a.bytes16());
}

}  // namespace

asio::awaitable<Result<SocketPtr>> dialTCP(ContextPtr ctx, Dialer dialer, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  // ctx may be null, which means the dial cannot be cancelled from outside.
  if (ctx && ctx->err()) co_return ctx->err();
  std::string host;
  uint16_t port = 0;
  if (auto err = splitHostPort(address, host, port)) co_return errorf("dial tcp %v: %w", {address, err});

  std::vector<tcp::endpoint> endpoints;
  // An IP literal needs no lookup and gives exactly one endpoint.
  if (auto ip = IPAddr::parse(host)) {
    endpoints.emplace_back(toAsio(*ip), port);
  } else {
    tcp::resolver resolver(ex);
    Watchdog wd(ex, ctx, dialer.timeout, [&resolver] { resolver.cancel(); });
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    wd.disarm();
    // Cancelling also makes the resolver fail, so this comes before ec to report the cancellation
    // itself rather than a DNS error.
    if (ctx && ctx->err()) co_return ctx->err();
    if (ec) {
      // Resolver codes are not errno values (host-not-found would read as EPERM): only
      // system ones keep their number.
      Error cause = ec.category() == boost::system::system_category() ? sysError(ec, "") : makeError(ec.message());
      co_return withKinds(kindDNS, errorf("dial tcp: lookup %v: %w", {host, cause}));
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  if (endpoints.empty()) co_return makeError("dial tcp " + address + ": no addresses");
  // The lookup has had its own time limit; connecting gets the full dialer.timeout again.
  TCPDialOptions options{dialer.timeout, dialer.keepAlive, true, dialer.control};
  auto r = co_await connectTCP(ctx, std::move(endpoints), std::move(options));
  if (r.socket) co_return std::move(r.socket);
  const auto& f = r.failure;
  switch (f.step) {
    case TCPDialFailure::Step::timeout:
      co_return withKinds(kindTimeout | kindTemporary,
                          makeError("dial tcp " + f.remote.address().to_string() + ":" + std::to_string(f.remote.port()) +
                                    ": i/o timeout"));
    case TCPDialFailure::Step::connect:
      co_return errorf("dial tcp %v: %w", {address, f.err});
    default:
      co_return f.err;
  }
}

struct TLSConnection::Impl {
  Impl(tcp::socket s, ssl::context c) : ctx(std::move(c)), stream(std::move(s), ctx) {}
  // Must stay declared before stream, which is built from it and has to be destroyed first.
  ssl::context ctx;
  ssl::stream<tcp::socket> stream;
  asio::any_io_executor ex;
  bool done = false;
};

TLSConnection::TLSConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConnection::~TLSConnection() = default;

namespace {

// Equal minimum and maximum versions allow TLS 1.3 alone, and SSL_VERIFY_PEER makes a client
// handshake fail on a bad certificate. On error the caller still owns c.
Error buildContext(const TLSConfig& cfg, SSL_CTX* c) {
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  if (Error err = loadTrust(c, cfg.trustPEM)) return err;
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return nullptr;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TLSConnection>>> TLSConnection::handshake(ContextPtr ctx, SocketPtr socket,
                                                                                 TLSConfig cfg) {
  if (!socket) co_return makeError("tls: no socket");
  auto ex = socket->get_executor();
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (!raw) co_return makeError("tls: cannot make a context");
  if (auto err = buildContext(cfg, raw)) {
    SSL_CTX_free(raw);
    co_return err;
  }
  // The socket moves into Impl and ssl::context takes ownership of raw, so later failures need no
  // SSL_CTX_free.
  auto impl = std::make_unique<Impl>(std::move(*socket), ssl::context(raw));
  impl->ex = ex;
  SSL* s = impl->stream.native_handle();
  std::vector<uint8_t> alpn;
  for (const auto& p : cfg.alpn) {
    // ALPN wire form puts a length byte before each name: "h3" becomes 2, 'h', '3'.
    alpn.push_back(static_cast<uint8_t>(p.size()));
    alpn.insert(alpn.end(), p.begin(), p.end());
  }
  // Unlike most calls of this library, SSL_set_alpn_protos returns 0 on success.
  if (!alpn.empty() && SSL_set_alpn_protos(s, alpn.data(), alpn.size()) != 0) co_return makeError("tls: invalid ALPN list");
  if (auto err = setServerIdentity(s, cfg.serverName)) co_return err;
  if (!cfg.echConfigList.empty() &&
      SSL_set1_ech_config_list(s, cfg.echConfigList.data(), cfg.echConfigList.size()) != 1) {
    // The error queue belongs to the thread; an entry left behind could be blamed on a later TLS
    // operation.
    ERR_clear_error();
    co_return makeError("tls: invalid ECH configuration list");
  }
  auto& stream = impl->stream;
  // Closing the socket forces the pending handshake to complete with an error, which resumes this
  // coroutine.
  Watchdog wd(ex, ctx, cfg.handshakeTimeout, [&stream] {
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  });
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  bool timedOut = wd.timedOut();
  wd.disarm();
  // Cancellation and time-out come before ec, which after the forced close would only say that the
  // socket was closed.
  if (ctx && ctx->err()) co_return ctx->err();
  if (timedOut) co_return withKinds(kindTimeout | kindTemporary, makeError("tls: handshake timeout"));
  if (ec) {
    // X509_V_ERR_INVALID_CALL: the handshake failed before any certificate was verified.
    long v = SSL_get_verify_result(s);
    if (v != X509_V_OK && v != X509_V_ERR_INVALID_CALL) co_return errorf("%w: %v", {ErrCertificate, X509_verify_cert_error_string(v)});
    // Kept apart from other TLS errors so that callers can recognise a refused ECH configuration.
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<uint32_t>(ec.value())) == SSL_R_ECH_REJECTED)
      co_return errorf("%w", {ErrECHRejected});
    co_return ioError(ec);
  }
  impl->done = true;
  co_return std::shared_ptr<TLSConnection>(new TLSConnection(std::move(impl)));
}

// Returns as soon as some bytes are there, possibly fewer than buf holds. The caller's buffer must
// stay alive until the await ends; the same goes for writeAll.
asio::awaitable<Result<size_t>> TLSConnection::readSome(std::span<uint8_t> buf) {
  auto [ec, n] = co_await impl_->stream.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec) co_return ioError(ec);
  co_return n;
}

asio::awaitable<Error> TLSConnection::writeAll(std::span<const uint8_t> data) {
  auto [ec, n] = co_await asio::async_write(impl_->stream, asio::buffer(data.data(), data.size()), kTuple);
  if (ec) co_return ioError(ec);
  if (n != data.size()) co_return ErrShortWrite;
  co_return nullptr;
}

// Sends no TLS close message. A pending read or write ends with ErrClosed, and errors are ignored
// so that closing twice does no harm.
void TLSConnection::close() {
  boost::system::error_code ignored;
  impl_->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->stream.lowest_layer().close(ignored);
}

bool TLSConnection::handshakeComplete() const { return impl_->done && SSL_in_init(impl_->stream.native_handle()) == 0; }
uint16_t TLSConnection::version() const { return static_cast<uint16_t>(SSL_version(impl_->stream.native_handle())); }
std::string TLSConnection::alpn() const {
  const uint8_t* p = nullptr;
  unsigned len = 0;
  // Leaves p null when no protocol was agreed, which becomes an empty string.
  SSL_get0_alpn_selected(impl_->stream.native_handle(), &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}
bool TLSConnection::echAccepted() const { return SSL_ech_accepted(impl_->stream.native_handle()) == 1; }
// Derives length bytes from the session's secrets and the label, with no context value. Yields
// nothing when the library refuses, and then clears the error queue for the next operation.
std::optional<std::vector<uint8_t>> TLSConnection::exportKeyingMaterial(std::string_view label, size_t length) const {
  std::vector<uint8_t> out(length);
  if (SSL_export_keying_material(impl_->stream.native_handle(), out.data(), out.size(), label.data(), label.size(),
                                 nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}
const asio::any_io_executor& TLSConnection::executor() const { return impl_->ex; }

}  // namespace nv::net
