/*
 * Keeps one device connected by turning the caller's recovery options into a supervisor policy and
 * a dial function. Each dial picks its options and records which transport connected; when that
 * attempt fails, the policy's closures read the record and may make the next dial HTTP/2 only. The
 * closures co-own one unlocked record, which relies on attempts not overlapping.
 */
#include "core/maintain.hpp"

#include <optional>

#include "core/base/errors.hpp"
#include "core/failure.hpp"
#include "core/supervise.hpp"

namespace nv::core {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// What the closures of one Maintain call share; one attempt runs at a time.
struct Shared {
  // Replaced only when Advance accepts a candidate; refreshed credentials go into the copy for one
  // dial.
  Options current;
  bool fallbackEnabled = false;
  // Set when a silent HTTP/3 session fails and consumed by the next dial.
  bool fallbackPending = false;
  // The transport of the session of the attempt under way, once connected.
  std::optional<Transport> sessionTransport;
  Clock::TimePoint connectedAt{};
  std::shared_ptr<Clock> clock;
};

}  // namespace

asio::awaitable<Error> Maintain(ContextPtr ctx, std::shared_ptr<Session> device, Options options,
                                RecoveryOptions recovery) {
  Error err = co_await MaintainWith(std::move(ctx), std::move(device), std::move(options), std::move(recovery), Connect);
  co_return err;
}

asio::awaitable<Error> MaintainWith(ContextPtr ctx, std::shared_ptr<Session> device, Options options,
                                    RecoveryOptions recovery, ConnectFunc connect) {
  auto s = std::make_shared<Shared>();
  s->current = std::move(options);
  s->clock = recovery.clock ? recovery.clock : systemClock();

  Clock::Duration window{0};
  bool verify = recovery.VerifyPath;
  if (recovery.AutoStart) {
    // AutoStart turns the path check on whatever VerifyPath says. A window outside (0, 30s]
    // becomes 30s: 5s stays, 31s does not.
    verify = true;
    window = recovery.AutoTimeout > 0ms && recovery.AutoTimeout <= 30s ? Clock::Duration(recovery.AutoTimeout)
                                                                        : Clock::Duration(30s);
  }
  s->fallbackEnabled = verify && s->current.Transport == TransportChoice::h3h2;

  RecoveryPolicy policy;
  // Copies the whole base part, so the fields set below must follow it or they would be
  // overwritten.
  static_cast<RecoveryOptions&>(policy) = recovery;
  policy.Permanent = permanentFailure;
  policy.VerifyPath = verify;
  policy.StartupTimeout = window;
  policy.clock = s->clock;

  // The fallback: a silent HTTP/3 session of "h3-h2" makes the next dial HTTP/2.
  policy.Failed = [s](const Error& err) {
    // An attempt that never connected has an empty transport, which differs from h3, so it
    // triggers no fallback.
    if (!s->fallbackEnabled || s->sessionTransport != Transport::h3 || !is(err, ErrPathUnresponsive)) return;
    s->fallbackPending = true;
    if (s->current.OnCarrier) {
      auto since = std::chrono::duration_cast<std::chrono::milliseconds>(s->clock->now() - s->connectedAt);
      s->current.OnCarrier(Transport::h3, "fallback", "", since, err);
    }
  };

  policy.RetryStartup = [s](const Error& err) {
    return s->fallbackEnabled && s->sessionTransport == Transport::h3 && is(err, ErrPathUnresponsive);
  };

  if (recovery.AutoStart && recovery.AutoNext && !recovery.Refresh) {
    auto next = recovery.AutoNext;
    policy.Advance = [s, next](ContextPtr actx, Error err) -> asio::awaitable<bool> {
      if (!CanTryNext(err)) co_return false;
      auto [candidate, found] = co_await next(actx);
      // The addresses handed to Supervise stay fixed, so a candidate with others is refused.
      // Nothing has been changed up to here.
      if (!found || candidate.Assigned != s->current.Assigned || actx->done()) co_return false;
      s->current = candidate;
      s->fallbackEnabled = candidate.Transport == TransportChoice::h3h2;
      // The old candidate's transport must not count against the new one.
      s->sessionTransport.reset();
      s->fallbackPending = false;
      co_return true;
    };
  }

  auto refresh = recovery.Refresh;
  DialFunc dial = [s, refresh, connect](ContextPtr actx) -> asio::awaitable<Result<std::shared_ptr<Endpoint>>> {
    Options o = s->current;
    if (refresh) {
      auto fresh = refresh(o);
      if (!fresh) co_return Result<std::shared_ptr<Endpoint>>(
          errorf("%w: profile refresh failed: %w", {ErrPolicy, fresh.err}));
      auto merged = updateCredentials(s->current, fresh.value);
      if (!merged) co_return Result<std::shared_ptr<Endpoint>>(merged.err);
      o = std::move(merged.value);
    }
    if (s->fallbackEnabled) {
      s->sessionTransport.reset();
      if (s->fallbackPending) {
        // Only this dial's copy changes; the current options keep both transports for later dials.
        o.Transport = TransportChoice::h2;
        s->fallbackPending = false;
      }
      // The caller's callback is wrapped, not replaced, and runs after the record is updated.
      auto own = o.OnConnect;
      o.OnConnect = [s, own](Transport transport, std::chrono::milliseconds elapsed) {
        s->sessionTransport = transport;
        s->connectedAt = s->clock->now();
        if (own) own(transport, elapsed);
      };
    }
    auto session = co_await connect(actx, std::move(o));
    co_return session;
  };

  std::vector<IPAddr> assigned = s->current.Assigned;
  Error err = co_await Supervise(std::move(ctx), std::move(device), std::move(assigned), std::move(dial),
                                 std::move(policy));
  co_return err;
}

}  // namespace nv::core
