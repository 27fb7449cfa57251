#include "core/internal/masque/open.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/ascii.hpp"
#include "core/internal/access/token.hpp"
#include "core/net/h3.hpp"
#include "core/net/origin.hpp"
#include "core/net/sfv.hpp"

namespace nv::masque {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

struct Origin {
  std::string host;       // without brackets or port
  std::string authority;  // as written
};

std::optional<Origin> parseOrigin(const std::string& text) {
  auto u = net::parseOriginURL(text);
  if (!u || u->scheme != "https" || !u->hasAuthority || u->userinfo || u->hasQuery || u->hasFragment) return std::nullopt;
  // The host is kept as written, escapes and all, and the dotted-IPv4 name is refused.
  if ((!u->path.empty() && u->path != "/") || u->dottedIPv4 || u->encodedHost.empty()) return std::nullopt;
  return Origin{u->encodedHost, u->authority};
}

std::string endpointText(const udp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

Result<std::shared_ptr<udp::socket>> defaultListen(const asio::any_io_executor& ex, const std::string& network) {
  auto s = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  s->open(network == "udp4" ? udp::v4() : udp::v6(), ec);
  if (!ec) s->bind(udp::endpoint(network == "udp4" ? udp::v4() : udp::v6(), 0), ec);
  if (ec) return makeError(std::error_code(ec.value(), std::generic_category()), "listen " + network);
  return s;
}

// The request stream seen as the session's wire.
class H3Wire : public WireStream {
 public:
  H3Wire(std::shared_ptr<net::h3::Client> c, std::shared_ptr<net::h3::RequestStream> s)
      : client_(std::move(c)), stream_(std::move(s)) {}
  void CancelRead(uint64_t code) override { stream_->cancelRead(code); }
  void CancelWrite(uint64_t code) override { stream_->cancelWrite(code); }
  asio::awaitable<Result<std::vector<uint8_t>>> Read(ContextPtr ctx) override {
    co_return co_await stream_->readData(ctx);
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram(ContextPtr ctx) override {
    co_return co_await stream_->receiveDatagram(ctx);
  }
  Error SendDatagram(std::span<const uint8_t> prefix, std::span<const uint8_t> p) override {
    return stream_->sendDatagram(prefix, p);
  }
  Error Write(std::span<const uint8_t> b) override { return stream_->writeData(b); }

 private:
  std::shared_ptr<net::h3::Client> client_;
  std::shared_ptr<net::h3::RequestStream> stream_;
};

}  // namespace

net::QuicConfig quicConfig(const Timing& t) {
  net::QuicConfig c;  // the defaults are this table
  c.handshakeIdleTimeout = t.handshakeIdleTimeout;
  c.handshakeTimeout = t.settingsDeadline;  // the session's deadline bounds the handshake too
  c.congestion = net::QuicConfig::Congestion::bbr;
  return c;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> open(OpenRequest req) {
  using R = Result<std::shared_ptr<Stream>>;
  auto ex = co_await asio::this_coro::executor;
  ContextPtr ctx = req.ctx ? req.ctx : Context::background();

  // 1. Profile.
  auto invalid = [] { return R(errorf("%w: invalid CONNECT-IP profile", {ErrPolicy})); };
  auto origin = parseOrigin(req.origin);
  if (!origin || !req.tls || req.tls->insecureSkipVerify) co_return invalid();
  if (!req.probe && (!access::ValidToken(req.token) || !validAddresses(req.assigned))) co_return invalid();
  // 2. Endpoint.
  auto dial = AddrPort::parse(req.dialAddress);
  if (!dial || dial->port() == 0 || dial->addr().isUnspecified() || dial->addr().isMulticast() ||
      dial->addr().is4in6())
    co_return R(errorf("%w: literal UDP endpoint required", {ErrPolicy}));
  // 3. TLS copy.
  net::QuicTlsSettings tls = *req.tls;
  if (!tls.serverName.empty() && !asciiEqualFold(tls.serverName, origin->host))
    co_return R(errorf("%w: TLS name must match origin", {ErrPolicy}));
  tls.serverName = origin->host;
  tls.alpn = {"h3"};
  tls.minVersion = 0x0304;
  // 4. Socket.
  std::string network = dial->addr().is4() ? "udp4" : "udp6";
  std::string localText = dial->addr().is4() ? "0.0.0.0:0" : "[::]:0";
  auto sock = req.listen ? req.listen(ctx, network, localText) : defaultListen(ex, network);
  if (!sock) {
    if (ctx->err()) co_return R(ctx->err());
    if (is(sock.err, ErrPolicy) || !localUDPPathError(sock.err)) co_return R(sock.err);
    co_return R(errorf("%w: %w", {ErrUDPPath, sock.err}));
  }
  // 5. Dial.
  boost::system::error_code ec;
  auto remote = udp::endpoint(asio::ip::make_address(dial->addr().str(), ec), dial->port());
  auto dialled = net::QuicConnection::dial(std::move(*sock.value), remote, tls, quicConfig(req.timing));
  if (!dialled) co_return R(dialled.err);
  auto conn = dialled.value;
  Error herr;
  {
    // The context's end aborts the handshake too.
    auto reg = ctx->onDone(ex, [conn] { conn->close(0); });
    herr = co_await conn->handshake();
  }
  if (herr) {
    // 6.
    Error classified = classifyHandshake(ctx, herr, network, endpointText(conn->local()), endpointText(remote));
    conn->close(0);
    co_return R(classified);
  }
  // 7. From here the context's end closes the connection; the clean-up closes it on return.
  auto hook = std::make_shared<DoneRegistration>(ctx->onDone(ex, [conn] { conn->close(0); }));
  struct Cleanup {
    std::shared_ptr<net::QuicConnection> conn;
    std::shared_ptr<DoneRegistration> hook;
    bool armed = true;
    ~Cleanup() {
      if (!armed) return;
      hook->reset();
      conn->close(0);
    }
  } cleanup{conn, hook};
  // 8.
  auto peer = conn->peerParams();
  if (!conn->handshakeComplete() || conn->alpn() != "h3" || (!tls.echConfigList.empty() && !conn->echAccepted()) ||
      !peer || peer->maxDatagramFrameSize == 0)
    co_return R(errorf("%w: incompatible negotiated transport", {ErrPolicy}));
  // 9.
  net::h3::ClientOptions hopts;
  hopts.datagrams = true;
  hopts.maxFieldSectionSize = 16384;
  auto h3c = net::h3::Client::make(conn, hopts);
  if (!h3c) co_return R(h3c.err);
  auto client = h3c.value;
  // 10.
  auto [dctx, dcancel] = Context::withTimeout(ctx, req.timing.settingsDeadline);
  struct CancelOnExit {
    Canceler c;
    ~CancelOnExit() { c(); }
  } cancelDeadline{dcancel};
  if (auto err = co_await client->waitSettings(dctx)) co_return R(err);
  // 11.
  const auto& s = *client->peerSettings();
  if (net::h3::settingValue(s, net::h3::kSettingEnableConnectProtocol) != 1u ||
      net::h3::settingValue(s, net::h3::kSettingH3Datagram) != 1u)
    co_return R(errorf("%w: incompatible HTTP/3 settings", {ErrPolicy}));
  // 12.
  if (req.probe) co_return R(ctx->err());
  // 13.
  auto rs = client->openRequest();
  if (!rs) co_return R(rs.err);
  auto stream = rs.value;
  // 14.
  net::h3::HeaderList fields = {{":method", "CONNECT"},
                                {":protocol", "connect-ip"},
                                {":scheme", "https"},
                                {":authority", origin->authority},
                                {":path", "/.well-known/masque/ip/*/*/"},
                                {"capsule-protocol", "?1"},
                                {"authorization", "Bearer " + req.token}};
  if (req.lease) fields.emplace_back("x-neravel-version", "2");
  // 15.
  if (auto err = stream->sendHeaders(fields)) co_return R(err);
  auto resp = co_await stream->readResponse(dctx);
  if (!resp) co_return R(resp.err);
  // 16.
  bool capsules = false;
  {
    auto values = resp.value.values("capsule-protocol");
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    if (!values.empty())
      if (auto item = net::sfv::parseItem(joined))
        capsules = std::holds_alternative<bool>(item->value) && std::get<bool>(item->value);
  }
  if (resp.value.status != 200 || !capsules) co_return R(ResponseError(resp.value.status));
  // 17.
  std::vector<IPAddr> addrs = req.assigned;
  AddressLease leased;
  if (req.lease) {
    auto l = ReadAddressLease(resp.value.headers);
    if (!l) co_return R(l.err);
    leased = l.value;
    addrs = {leased.Address};
  }
  // 18.
  Profile profile = newProfile(addrs);
  auto wire = std::make_shared<H3Wire>(client, stream);
  auto reader = std::make_shared<CapsuleReader>(wire);
  if (auto err = co_await receiveInitial(profile, *reader, dctx)) co_return R(err);
  // 19.
  if (req.lease) *req.lease = leased;
  // 20.
  cleanup.armed = false;
  // 21.
  if (req.onTLS) {
    TLSState st;
    st.alpn = conn->alpn();
    st.serverName = tls.serverName;
    st.echAccepted = conn->echAccepted();
    std::weak_ptr<net::QuicConnection> weak = conn;
    st.exportKeyingMaterial = [weak](std::string_view label, size_t n) -> std::optional<std::vector<uint8_t>> {
      if (auto c = weak.lock()) return c->exportKeyingMaterial(label, n);
      return std::nullopt;
    };
    req.onTLS(st);
  }
  // 22.
  auto onClose = [hook, conn] {
    hook->reset();
    conn->close(0);
  };
  auto session = Stream::newStream(ex, ctx, wire, false, onClose, profile);
  // 23.
  asio::co_spawn(ex, session->controls(reader), asio::detached);
  // 24.
  co_return R(session);
}

}  // namespace nv::masque
