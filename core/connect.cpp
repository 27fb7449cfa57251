#include "core/connect.hpp"

#include "core/errors.hpp"

namespace nv::core {

namespace {
const Error ErrTransportWord = makeError("transport must be h2, h3 or h3-h2");
const Error ErrNoTransport = makeError("no exit-server transport is available");

std::string normalTransport(const std::string& t) { return t.empty() ? "h2" : t; }
bool validTransport(const std::string& t) { return t == "h2" || t == "h3" || t == "h3-h2"; }
}  // namespace

bool echInUse(const Options& o) { return o.RequireECH || !o.ECHConfigList.empty(); }

Error checkOptions(Options& o) {
  o.Transport = normalTransport(o.Transport);
  if (!validTransport(o.Transport)) return errorf("%w: %w", {ErrPolicy, ErrTransportWord});
  if (o.DynamicAddress) {
    bool ok = o.Assigned.size() == 1 && o.Assigned[0].is4() && o.Assigned[0].isGlobalUnicast();
    if (!ok) return errorf("%w: v2 requires one local IPv4 address", {ErrPolicy});
  }
  if (echInUse(o) && (o.ECHConfigList.empty() || o.DialAddress.empty()))
    return errorf("%w: ECH requires a config list and a literal dial address", {ErrPolicy});
  if (o.Transport != "h2" && (o.DialAddress.empty() || o.Assigned.empty()))
    return errorf("%w: HTTP/3 requires dial_address and assigned addresses", {ErrPolicy});
  if (!o.DialAddress.empty()) {
    auto ap = AddrPort::parse(o.DialAddress);
    if (!ap || ap->port() == 0 || ap->addr().isUnspecified() || ap->addr().isMulticast())
      return errorf("%w: dial_address requires a unicast IP:port", {ErrPolicy});
  }
  return nullptr;
}

boost::asio::awaitable<Result<std::shared_ptr<Session>>> Connect(ContextPtr, Options options) {
  if (Error err = checkOptions(options)) co_return Result<std::shared_ptr<Session>>(err);
  co_return Result<std::shared_ptr<Session>>(ErrNoTransport);
}

Result<Options> updateCredentials(const Options& current, const Options& refreshed) {
  auto transport = [](const Options& o) {
    std::string t = normalTransport(o.Transport);
    return validTransport(t) ? t : std::string("\x01invalid");
  };
  bool same = transport(current) == transport(refreshed) && transport(current)[0] != '\x01' &&
              current.DynamicAddress == refreshed.DynamicAddress && current.Origin == refreshed.Origin &&
              current.DialAddress == refreshed.DialAddress && echInUse(current) == echInUse(refreshed) &&
              current.TrustPEM.empty() == refreshed.TrustPEM.empty() && current.Assigned == refreshed.Assigned;
  if (!same) return errorf("%w: route, addresses or trust policy changed; restart required", {ErrPolicy});
  Options merged = refreshed;
  merged.OnLease = current.OnLease;
  merged.OnConnect = current.OnConnect;
  merged.OnCarrier = current.OnCarrier;
  return merged;
}

}  // namespace nv::core
