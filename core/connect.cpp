/*
 * Opens one packet session with the exit server, over HTTP/3 or HTTP/2. Connect checks the
 * options, tries HTTP/3 unless h2 was chosen, and goes on to HTTP/2 either directly or, under
 * h3h2, after an ErrUDPPath failure. With DynamicAddress the carrier fills a lease record, and the
 * session is wrapped so that IPv4 packets are rewritten between the local and the leased
 * addresses. For a running engine, updateCredentials decides whether refreshed options may take
 * over and keeps the old callbacks.
 */
#include "core/connect.hpp"

#include <mutex>

#include "core/base/errors.hpp"
#include "core/internal/diagnostics/trace.hpp"
#include "core/internal/masque/open.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/internal/tunnel/stream.hpp"
#include "core/net/pem.hpp"
#include "core/pathcheck.hpp"
#include "core/supervise.hpp"

namespace nv::core {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// The operating system keeps its own IPv4 address while the exit server sees the leased one.
class LeasedSession final : public Session {
 public:
  LeasedSession(std::shared_ptr<Session> inner, packet::IPv4Endpoints local, packet::IPv4Endpoints wire)
      : inner_(std::move(inner)), local_(local), wire_(wire) {}

  // A packet that cannot be translated is dropped and the next one is read, so one stray packet
  // does not end the session; only an error of the inner session leaves the loop early.
  asio::awaitable<Result<Packet>> ReadPacket() override {
    for (;;) {
      auto r = co_await inner_->ReadPacket();
      if (!r) co_return r;
      if (packet::TranslateIPv4(r.value, wire_, local_, false)) co_return r;
    }
  }
  // An untranslatable packet is dropped and reported as success, because an error here would look
  // like a failed session.
  asio::awaitable<Error> WritePacket(Packet p) override {
    // 65535 is the largest length the 16-bit IPv4 total length field can hold, so 65536 is refused
    // before translation.
    if (p.size() > 65535) co_return ErrPacketTooLarge;
    // The caller's packet is its own to change: it was handed over whole.
    if (!packet::TranslateIPv4(p, local_, wire_, true)) co_return nullptr;
    Error err = co_await inner_->WritePacket(std::move(p));
    co_return err;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<Session> inner_;
  packet::IPv4Endpoints local_, wire_;
};

}  // namespace

bool echInUse(const Options& o) { return o.RequireECH || o.ECHConfigList.has_value(); }

// The checks run in order and the first refusal wins. Default options pass, since HTTP/2 needs
// neither a dial address nor assigned addresses.
Error checkOptions(const Options& o) {
  if (o.DynamicAddress) {
    // The size is tested first, so Assigned[0] is not read from an empty list; Connect later
    // relies on that single entry.
    bool ok = o.Assigned.size() == 1 && o.Assigned[0].is4() && o.Assigned[0].isGlobalUnicast();
    if (!ok) return errorf("%w: v2 requires one local IPv4 address", {ErrPolicy});
  }
  // A list that is present but empty counts as ECH in use and is refused here, so it cannot
  // quietly turn into a connection without ECH.
  if (echInUse(o) && (!o.ECHConfigList || o.ECHConfigList->empty() || o.DialAddress.empty()))
    return errorf("%w: ECH requires a config list and a literal dial address", {ErrPolicy});
  if (o.Transport != TransportChoice::h2) {
    if (o.DialAddress.empty() || o.Assigned.empty())
      return errorf("%w: HTTP/3 requires dial_address and assigned addresses", {ErrPolicy});
    // A transport whose sockets the caller cannot control would leave the physical interface
    // unbound and could loop through the tunnel itself.
    bool tcpControl = o.DialContext || o.Control;
    bool udpControl = static_cast<bool>(o.ListenPacket);
    // With only ListenPacket set, h3 passes because it has no TCP fallback, while h3h2 is refused;
    // with only Control or DialContext set, both are refused.
    if ((tcpControl && !udpControl) || (o.Transport == TransportChoice::h3h2 && udpControl && !tcpControl))
      return errorf("%w: provide socket controls for every enabled transport", {ErrPolicy});
  }
  if (!o.TrustPEM.empty() && net::countCertificates(o.TrustPEM) == 0)
    return errorf("%w: empty or invalid exit trust store", {ErrPolicy});
  // A host name fails the parse and is refused like port 0, which lets Connect use the parsed
  // value without testing it again.
  if (!o.DialAddress.empty()) {
    auto ap = AddrPort::parse(o.DialAddress);
    if (!ap || ap->port() == 0 || ap->addr().isUnspecified() || ap->addr().isMulticast())
      return errorf("%w: dial_address requires a unicast IP:port", {ErrPolicy});
  }
  return nullptr;
}

asio::awaitable<Result<std::shared_ptr<Session>>> Connect(ContextPtr ctx, Options o) {
  using R = Result<std::shared_ptr<Session>>;
  auto began = std::chrono::steady_clock::now();
  if (Error err = checkOptions(o)) co_return R(err);
  const TransportChoice transport = o.Transport;

  // Every TCP connection goes to the literal dial address when one is given.
  net::DialContextFunc dial = o.DialContext;
  if (!dial) {
    net::Dialer d;
    d.control = o.Control;
    dial = [d](ContextPtr c, std::string, std::string address) { return net::dialTCP(c, d, address); };
  }
  if (!o.DialAddress.empty()) {
    std::string literal = AddrPort::parse(o.DialAddress)->str();
    // This wraps whichever dialer was chosen above, the caller's or the default, and replaces the
    // address it is asked for.
    dial = [inner = dial, literal](ContextPtr c, std::string network, std::string) {
      return inner(c, network, literal);
    };
  }
  // The callbacks hold the string by shared pointer, so it stays valid even if a carrier keeps its
  // callback after Connect has finished.
  auto trace = std::make_shared<std::string>();
  std::function<void(const net::TLSState&)> onTLS;
  if (o.OnCarrier) onTLS = [trace](const net::TLSState& s) { *trace = diagnostics::TraceID(&s); };
  auto report = [&](Transport carrier, const char* phase, std::chrono::steady_clock::time_point from,
                    const Error& err) {
    if (o.OnCarrier) o.OnCarrier(carrier, phase, *trace, since(from), err);
  };

  // The carriers get a pointer to this record, which lives in the coroutine frame; it is read only
  // after one of them has succeeded.
  tunnel::AddressLease lease;
  std::shared_ptr<Session> session;
  Transport used = Transport::h2;
  auto step = std::chrono::steady_clock::now();
  if (transport != TransportChoice::h2) {
    report(Transport::h3, "begin", step, nullptr);
    net::QuicTlsSettings tls;
    tls.trustPEM = o.TrustPEM;
    tls.echConfigList = o.ECHConfigList.value_or(std::vector<uint8_t>());
    masque::OpenRequest req;
    req.ctx = ctx;
    req.origin = o.Origin;
    req.token = o.Token;
    req.dialAddress = o.DialAddress;
    req.tls = &tls;
    req.assigned = o.Assigned;
    req.lease = o.DynamicAddress ? &lease : nullptr;
    req.listen = o.ListenPacket;
    if (o.OnCarrier) {
      req.onTLS = [trace](const masque::TLSState& s) {
        *trace = s.exportKeyingMaterial ? diagnostics::traceFromExporter(s.exportKeyingMaterial) : std::string();
      };
    }
    auto opened = co_await masque::open(std::move(req));
    if (opened && opened.value) {
      session = opened.value;
      used = Transport::h3;
    } else {
      Error failure = opened ? makeError("CONNECT-IP gave no session") : opened.err;
      report(Transport::h3, "failed", step, failure);
      // Cancellation is tested before the failure itself, or a cancelled h3h2 attempt could go on
      // to dial HTTP/2.
      if (ctx->err()) co_return R(ctx->err());
      // A refusal by the server or by policy ends the attempt here; a second carrier is tried only
      // for a UDP path failure.
      if (transport != TransportChoice::h3h2 || !is(failure, ErrUDPPath)) co_return R(failure);
      report(Transport::h3, "fallback", step, failure);
    }
  }
  if (!session) {
  // The clock restarts for each carrier. If HTTP/3 fails after 3 s and HTTP/2 then takes 200 ms,
  // "admitted" reports 200 ms and OnConnect about 3.2 s.
  step = std::chrono::steady_clock::now();
  report(Transport::h2, "begin", step, nullptr);
  tunnel::DialParams params;
  params.origin = o.Origin;
  params.token = o.Token;
  params.trustPEM = o.TrustPEM;
  params.dial = dial;
  params.control = o.Control;
  params.onTLS = onTLS;
  params.echConfigList = o.ECHConfigList.value_or(std::vector<uint8_t>());
  params.lease = o.DynamicAddress ? &lease : nullptr;
  auto stream = co_await tunnel::DialWithLease(ctx, std::move(params));
  if (!stream) {
    report(Transport::h2, "failed", step, stream.err);
    co_return R(stream.err);
  }
  session = stream.value;
  used = Transport::h2;
  }

  if (o.DynamicAddress) {
    packet::IPv4Endpoints local{o.Assigned[0], LocalGateway(o.Assigned[0]).value_or(IPAddr())};
    packet::IPv4Endpoints wire{lease.Address, lease.Gateway};
    // The wrapper takes over the carrier's session, so callers see only the local address pair and
    // closing the wrapper closes the carrier.
    session = std::make_shared<LeasedSession>(session, local, wire);
    if (o.OnLease) o.OnLease(lease.Address);
  }
  report(used, "admitted", step, nullptr);
  if (o.OnConnect) o.OnConnect(used, since(began));
  co_return R(session);
}

// For the trust store only empty against non-empty is compared: new certificates may replace old
// ones, but a switch to or from an empty store needs a restart.
Result<Options> updateCredentials(const Options& current, const Options& refreshed) {
  bool same = current.Transport == refreshed.Transport &&
              current.DynamicAddress == refreshed.DynamicAddress && current.Origin == refreshed.Origin &&
              current.DialAddress == refreshed.DialAddress && echInUse(current) == echInUse(refreshed) &&
              current.TrustPEM.empty() == refreshed.TrustPEM.empty() && current.Assigned == refreshed.Assigned;
  if (!same) return errorf("%w: route, addresses or trust policy changed; restart required", {ErrPolicy});
  // Values come from the refreshed record, callbacks and socket controls from the running one, so
  // a refresh that lacks them cannot leave new sockets uncontrolled.
  Options merged = refreshed;
  merged.DialContext = current.DialContext;
  merged.Control = current.Control;
  merged.ListenPacket = current.ListenPacket;
  merged.OnLease = current.OnLease;
  merged.OnConnect = current.OnConnect;
  merged.OnCarrier = current.OnCarrier;
  return merged;
}

}  // namespace nv::core
