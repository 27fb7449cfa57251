/*
 * Performs one HTTPS request on a connection of its own and returns the reply in memory. fetch
 * checks the URL and headers, sets up the deadline and idle watch, then runs exchange, which finds
 * the address, connects, does the TLS handshake and picks HTTP/2 or HTTP/1.1 from the negotiated
 * ALPN. Deadline, idle limit and caller all act through one context, whose end closes the
 * connection and so wakes a waiting read. A body over its limit comes back cut and marked
 * truncated, while oversized headers are an error.
 */
#include "core/net/https.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include "core/base/ascii.hpp"
#include "core/base/ip.hpp"

namespace nv::net {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Makes an awaited operation return its error code beside its result instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;       // without brackets
  std::string authority;  // host[:port] as written
  uint16_t port = 443;
  std::string path;       // path and query
};

Result<Target> parseURL(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || asciiLower(std::string(u->scheme())) != "https" || !u->has_authority() || u->has_userinfo() ||
      u->host().empty() || u->has_fragment())
    return ErrURL;
  Target t;
  t.host = std::string(u->host_address());
  t.authority = std::string(u->encoded_host_and_port());
  if (u->has_port()) {
    if (u->port_number() == 0) return ErrURL;
    t.port = u->port_number();
  }
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// Ends the exchange when the server sends nothing for the idle limit; every read that brings
// bytes starts the limit anew.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  // The clock starts at construction, so lookup, connect and handshake together must fit in one
  // idle limit before the first touch.
  IdleWatch(const asio::any_io_executor& ex, std::chrono::nanoseconds limit, Canceler cancel)
      : timer_(ex), limit_(limit), cancel_(std::move(cancel)), last_(std::chrono::steady_clock::now()) {}
  void start() { arm(); }
  // Only the time is recorded; the timer is left alone, which keeps this cheap on each read. With
  // a limit of 10 s and bytes at 4 s, the timer fires at 10 s, finds 14 s not yet reached and
  // waits again until then.
  void touch() { last_ = std::chrono::steady_clock::now(); }
  void stop() {
    // The flag is needed besides the cancel: a timer that has already expired may have its handler
    // queued with no error.
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    timer_.expires_at(last_ + limit_);
    // The handler owns a reference, so the watch outlives fetch's pointer until the wait ends.
    // This needs the object to be held by a shared_ptr before start is called.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped_) return;
      if (std::chrono::steady_clock::now() >= self->last_ + self->limit_) self->cancel_(ErrIdle);
      else self->arm();
    });
  }
  asio::steady_timer timer_;
  std::chrono::nanoseconds limit_;
  Canceler cancel_;
  std::chrono::steady_clock::time_point last_;
  bool stopped_ = false;
};

// The pointer is null when the caller set no idle limit.
void touch(IdleWatch* idle) {
  if (idle) idle->touch();
}

// Expects a name already in lower case.
bool headerAllowed(const std::string& lname) {
  // The transport owns these; no compression is ever asked for.
  return lname != "host" && lname != "content-length" && lname != "connection" && lname != "transfer-encoding" &&
         lname != "accept-encoding" && lname != "upgrade" && lname != "keep-alive" && lname != "te";
}

// Resolves the host here, so that a failed lookup is told apart from a failed connect.
asio::awaitable<Result<std::string>> resolve(ContextPtr ctx, const Target& t) {
  // An address literal needs no lookup.
  if (auto ip = IPAddr::parse(t.host)) co_return AddrPort(*ip, t.port).str();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto reg = ctx->onDone(ex, [&resolver] { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), kTuple);
  // Cancelling the resolver also makes the lookup fail, so the context is asked first; otherwise a
  // timeout would be reported as a DNS error.
  if (ctx->err()) co_return ctx->err();
  if (ec || results.empty())
    co_return withKinds(kindDNS, makeError("lookup " + t.host + ": " + (ec ? ec.message() : "no addresses")));
  // Only the first address is used; there is no second attempt with another one.
  auto ep = results.begin()->endpoint();
  auto ip = IPAddr::parse(ep.address().to_string());
  if (!ip) co_return withKinds(kindDNS, makeError("lookup " + t.host + ": unusable address"));
  co_return AddrPort(ip->unmap(), ep.port()).str();
}

asio::awaitable<Result<HttpResponse>> exchange11(ContextPtr ctx, std::shared_ptr<TLSConnection> conn,
                                                 const Target& t, const HttpRequest& req, const HttpsOptions& o,
                                                 IdleWatch* idle) {
  std::string head = req.method + " " + t.path + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
  for (const auto& h : req.headers) head += h.name + ": " + h.value + "\r\n";
  // An empty POST or PUT still declares a length of 0, so the server does not have to guess
  // whether a body follows.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT")
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  head += req.body;
  if (auto err = co_await conn->writeAll({reinterpret_cast<const uint8_t*>(head.data()), head.size()}))
    co_return ctx->err() ? ctx->err() : err;

  http::response_parser<http::string_body> p;
  p.header_limit(uint32_t(std::min<size_t>(o.maxHeaderBytes, UINT32_MAX)));
  // The parser is let one byte past the limit so that a body of exactly maxBody is not taken for a
  // longer one. With maxBody at 100, a body of 101 bytes gets through and is cut to 100 and marked
  // truncated after the loop.
  p.body_limit(o.maxBody + 1);
  // Without this the parser would stop after the header and leave the body unread.
  p.eager(true);
  HttpResponse out;
  out.protocol = "http/1.1";
  std::vector<uint8_t> buf(16384);
  std::string pending;
  bool eof = false;
  bool gotAny = false;
  for (;;) {
    boost::system::error_code ec;
    if (!pending.empty()) {
      size_t used = p.put(asio::buffer(pending), ec);
      pending.erase(0, used);
    } else if (eof) {
      // A connection that closed before any reply byte is a lost connection.
      if (!gotAny) co_return ErrUnexpectedEOF;
      // Completes a body that is delimited only by the end of the connection, and gives an error
      // for a message cut short.
      p.put_eof(ec);
    } else {
      // Nothing is buffered, so this goes straight to the read below.
      ec = http::error::need_more;
    }
    if (ec == http::error::body_limit) {
      out.truncated = true;
      break;
    }
    if (ec == http::error::header_limit) co_return ErrHeaderLimit;
    if (ec && ec != http::error::need_more) co_return errorf("%w: %v", {ErrProtocol, ec.message()});
    // A status of 0 means the header has not been recorded yet, so this block runs once.
    if (p.is_header_done() && out.status == 0) {
      out.status = int(p.get().result_int());
      if (auto cl = p.content_length()) out.contentLength = *cl;
      if (out.contentLength && *out.contentLength > o.maxBody) {
        out.truncated = true;
        break;
      }
    }
    if (p.is_done()) break;
    // The parser may leave an unused tail in pending, such as half a header line; new bytes are
    // appended to it and the whole is offered again.
    if (ec == http::error::need_more || pending.empty()) {
      if (eof) co_return errorf("%w: %w", {ErrProtocol, ErrUnexpectedEOF});
      auto r = co_await conn->readSome(buf);
      if (!r) {
        if (ctx->err()) co_return ctx->err();
        // Either kind of end is passed on to the parser, which knows whether the reply was
        // complete by then.
        if (is(r.err, ErrEOF) || is(r.err, ErrUnexpectedEOF)) {
          eof = true;
          continue;
        }
        co_return r.err;
      }
      pending.append(reinterpret_cast<const char*>(buf.data()), r.value);
      gotAny = gotAny || r.value > 0;
      if (r.value > 0) touch(idle);
    }
  }
  const auto& msg = p.get();
  // The body limit can end the loop before the status was recorded there.
  if (out.status == 0) out.status = int(msg.result_int());
  for (const auto& f : msg) out.headers.push_back({asciiLower(std::string(f.name_string())), std::string(f.value())});
  out.body = msg.body();
  if (out.body.size() > o.maxBody) {
    out.body.resize(o.maxBody);
    out.truncated = true;
  }
  co_return out;
}

// One HTTP/2 request on a fresh connection, driven through nghttp2's memory interface.
struct H2 {
  nghttp2_session* session = nullptr;
  HttpResponse out;
  size_t maxBody = 0, maxHeaders = 0, headerBytes = 0;
  // Matches no real stream until the request is submitted.
  int32_t stream = -1;
  bool closed = false;
  bool headerOverflow = false;
  uint32_t resetCode = 0;
  const std::string* body = nullptr;
  size_t bodyOff = 0;
  ~H2() {
    if (session) nghttp2_session_del(session);
  }
};

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* h = static_cast<H2*>(user);
  if (frame->hd.stream_id != h->stream) return 0;
  // HTTP/2 counts 32 bytes of overhead per field in a header list, so a 12-byte name with an
  // 8-byte value costs 52. Many tiny fields therefore reach the limit too.
  h->headerBytes += namelen + valuelen + 32;
  if (h->headerBytes > h->maxHeaders) {
    h->headerOverflow = true;
    // This code makes nghttp2 reset the stream without failing the receive call, which is why the
    // flag is set for exchange2 to check.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    h->out.status = std::atoi(v.c_str());
  } else if (!n.empty() && n[0] != ':') {
    if (n == "content-length") h->out.contentLength = std::strtoull(v.c_str(), nullptr, 10);
    h->out.headers.push_back({n, v});
  }
  return 0;
}

int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* h = static_cast<H2*>(user);
  if (id != h->stream || h->out.truncated) return 0;
  // The inner minimum keeps the subtraction from going below zero. With maxBody 100, 90 bytes held
  // and 30 arriving, room is 10: ten are kept and the stream is cancelled.
  size_t room = h->maxBody - std::min(h->maxBody, h->out.body.size());
  h->out.body.append(reinterpret_cast<const char*>(data), std::min(room, len));
  if (len > room) {
    h->out.truncated = true;
    // This only queues the reset; the send loop in exchange2 writes it out.
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return 0;
}

int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* h = static_cast<H2*>(user);
  if (id == h->stream) {
    h->closed = true;
    h->resetCode = code;
  }
  return 0;
}

// Called by nghttp2 whenever it can send more of the body. A body of 20000 bytes with room for
// 16384 goes out as 16384 and then 3616, the last piece carrying the end flag.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                 void* user) {
  auto* h = static_cast<H2*>(user);
  size_t n = std::min(len, h->body->size() - h->bodyOff);
  std::memcpy(buf, h->body->data() + h->bodyOff, n);
  h->bodyOff += n;
  if (h->bodyOff == h->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(n);
}

asio::awaitable<Result<HttpResponse>> exchange2(ContextPtr ctx, std::shared_ptr<TLSConnection> conn, const Target& t,
                                                const HttpRequest& req, const HttpsOptions& o, IdleWatch* idle) {
  // The session keeps a pointer to this object for its callbacks, so it must stay in place while
  // the session lives.
  H2 h;
  h.maxBody = o.maxBody;
  h.maxHeaders = o.maxHeaderBytes;
  h.body = &req.body;
  h.out.protocol = "h2";
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Bounds the headers of the request, not those of the reply.
  nghttp2_option_set_max_send_header_block_length(opt, 64 << 10);
  int rv = nghttp2_session_client_new2(&h.session, cbs, &h, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return makeError("https: cannot start HTTP/2");

  // Push is turned off because only one stream is handled. The header list size is merely advice
  // to the server, so onHeader enforces it as well.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(o.maxHeaderBytes)}};
  nghttp2_submit_settings(h.session, NGHTTP2_FLAG_NONE, settings, 2);

  // Pseudo-headers must come before ordinary fields, and HTTP/2 requires field names in lower
  // case.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", req.method}, {":scheme", "https"}, {":authority", t.authority}, {":path", t.path}};
  for (const auto& x : req.headers) fields.push_back({asciiLower(x.name), x.value});
  if (!req.body.empty()) fields.push_back({"content-length", std::to_string(req.body.size())});
  // The entries point into the strings of fields, so that vector must be complete first: growing
  // it could move the strings.
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  h.stream = nghttp2_submit_request(h.session, nullptr, nva.data(), nva.size(),
                                    req.body.empty() ? nullptr : &provider, nullptr);
  if (h.stream < 0) co_return errorf("%w: %v", {ErrProtocol, nghttp2_strerror(h.stream)});

  std::vector<uint8_t> buf(16384);
  while (!h.closed) {
    // Everything queued is written before waiting for input, including acknowledgements and window
    // updates the server may be waiting for. The data pointer holds only until the next mem_send
    // call, so each chunk is written before asking for another.
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(h.session, &data);
      if (n < 0) co_return errorf("%w: %v", {ErrProtocol, nghttp2_strerror(int(n))});
      if (n == 0) break;
      if (auto err = co_await conn->writeAll({data, size_t(n)})) co_return ctx->err() ? ctx->err() : err;
    }
    // Sending can itself close the stream, as when the reset from onData goes out; another read
    // could then wait for nothing.
    if (h.closed) break;
    auto r = co_await conn->readSome(buf);
    if (!r) co_return ctx->err() ? ctx->err() : r.err;
    if (r.value > 0) touch(idle);
    ssize_t used = nghttp2_session_mem_recv(h.session, buf.data(), r.value);
    if (h.headerOverflow) co_return ErrHeaderLimit;
    if (used < 0) co_return errorf("%w: %v", {ErrProtocol, nghttp2_strerror(int(used))});
  }
  // Tested before the reset code, because a truncated body was ended by this side's own cancel,
  // which would otherwise count as a failure.
  if (h.out.truncated) co_return std::move(h.out);
  if (h.resetCode != NGHTTP2_NO_ERROR || h.out.status == 0)
    co_return errorf("%w: stream closed with code %v", {ErrProtocol, h.resetCode});
  // A reply to HEAD can declare a length without carrying a body, so onData never sees the excess.
  if (h.out.contentLength && *h.out.contentLength > o.maxBody) h.out.truncated = true;
  co_return std::move(h.out);
}

// Lookup, connect, handshake and the one request, under ctx.
asio::awaitable<Result<HttpResponse>> exchange(ContextPtr ctx, const Target& target, const HttpRequest& req,
                                               const HttpsOptions& o, IdleWatch* idle) {
  auto ex = co_await asio::this_coro::executor;
  // A fixed address replaces the lookup only; the TLS server name below is still the URL's host.
  Result<std::string> address(o.connectTo);
  if (o.connectTo.empty()) address = co_await resolve(ctx, target);
  if (!address) co_return address.err;
  auto sock = co_await dialTCP(ctx, o.dialer, address.value);
  if (!sock) co_return sock.err;
  TLSConfig tls;
  tls.serverName = target.host;
  tls.trustPEM = o.trustPEM;
  tls.alpn = o.alpn;
  // The handshake limit never exceeds the whole timeout: 10 s with a timeout of 5 s gives 5 s, and
  // zero means the timeout itself.
  tls.handshakeTimeout = o.handshakeTimeout.count() > 0 ? std::min(o.handshakeTimeout, o.timeout) : o.timeout;
  auto conn = co_await TLSConnection::handshake(ctx, std::move(sock.value), tls);
  if (!conn) co_return conn.err;
  touch(idle);
  // The deadline, the idle limit or the caller's cancellation closes the connection, which
  // ends any read.
  auto reg = ctx->onDone(ex, [c = conn.value] { c->close(); });
  // No co_await inside a conditional expression: g++ 12 fails on it.
  Result<HttpResponse> r;
  // Any other ALPN result, including none, is treated as HTTP/1.1.
  if (conn.value->alpn() == "h2") r = co_await exchange2(ctx, conn.value, target, req, o, idle);
  else r = co_await exchange11(ctx, conn.value, target, req, o, idle);
  conn.value->close();
  co_return r;
}

}  // namespace

// Stored names are in lower case under both protocols, so only the wanted name is converted. With
// repeated fields the first one wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string want = asciiLower(std::string(name));
  for (const auto& h : headers)
    if (h.name == want) return h.value;
  return std::nullopt;
}

// The request and options are taken by value so that they live in this coroutine's frame, since
// the inner coroutines hold references to them across suspensions.
asio::awaitable<Result<HttpResponse>> fetch(ContextPtr parent, HttpRequest req, HttpsOptions o) {
  auto target = parseURL(req.url);
  if (!target) co_return target.err;
  for (const auto& h : req.headers) {
    if (!headerAllowed(asciiLower(h.name))) co_return errorf("%w: header %q is set by the client", {ErrURL, h.name});
  }
  auto [ctx, cancel] = Context::withTimeout(parent, o.timeout);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<IdleWatch> idle;
  if (o.idleTimeout.count() > 0) {
    idle = std::make_shared<IdleWatch>(ex, o.idleTimeout, cancel);
    idle->start();
  }
  auto r = co_await exchange(ctx, target.value, req, o, idle.get());
  if (idle) idle->stop();
  // An exchange ended by its own deadline or idle limit says so, not that it was cancelled.
  if (!r && ctx->done() && !parent->done()) r = Result<HttpResponse>(ctx->cause());
  else if (!r && parent->done()) r = Result<HttpResponse>(parent->err());
  // Comes after the result is settled, because the checks above use ctx->done() to tell an expired
  // exchange from an ordinary failure.
  cancel();
  co_return r;
}

}  // namespace nv::net
