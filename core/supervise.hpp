// The reconnect supervisor: dials sessions to the exit server, moves packets between the
// packet device and the current session, watches the session's health and, after each
// failure, redials at once, backs off with jitter, pauses as "blocked" or gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/base/clock.hpp"
#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/ip.hpp"
#include "core/base/oneshot.hpp"
#include "core/base/signal.hpp"
#include "core/internal/masque/errors.hpp"
#include "core/pathcheck.hpp"
#include "core/recovery.hpp"
#include "core/session/session.hpp"

namespace nv::core {

inline const Error ErrPathUnresponsive = makeError("authenticated tunnel returned no IP packets");
inline const Error ErrNoDevice = makeError("recovery requires a packet device");
inline const Error ErrNoDial = makeError("recovery requires a dial function and assigned addresses");
inline const Error ErrAssignedAddress = makeError("invalid assigned address");
inline const Error ErrBackoff = makeError("invalid reconnect backoff");
inline const Error ErrNoManagedGateway = makeError("automatic startup needs a managed gateway");
inline const Error ErrEmptySession = makeError("dial returned an empty session");
inline const Error ErrNoProbe = makeError("could not prepare tunnel gateway probe");

using DialFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<Endpoint>>>(ContextPtr)>;

// What the supervisor runs on: the engine host's recovery options (VerifyPath as Maintain
// settled it; AutoStart, AutoTimeout, AutoNext and Refresh are Maintain's alone) and the
// decisions Maintain makes of each failure.
struct RecoveryPolicy : RecoveryOptions {
  std::function<bool(const Error&)> Permanent;
  Clock::Duration StartupTimeout{0};
  std::function<bool(const Error&)> RetryStartup;
  std::function<boost::asio::awaitable<bool>(ContextPtr, Error)> Advance;
  // Told each failure the supervisor backs off from, before "backoff" is reported: the policy
  // decides here what the next dial uses (Maintain's fallback to HTTP/2).
  std::function<void(const Error&)> Failed;
};

// One per attempt when the session's health is verified.
struct PathHealth {
  OneShot started;    // the session is installed
  OneShot ready;      // the first packet from the tunnel was accepted
  OneShot announced;  // "online" has been reported
  std::atomic<bool> retried{false};
  int retries = 0;
};

struct OutboundSession {
  explicit OutboundSession(const boost::asio::any_io_executor& ex) : up(std::make_shared<PacketChan>(ex, 16)) {}
  std::shared_ptr<PacketChan> up;
  // Traffic since the supervisor's last tick, for every session: a packet went towards the
  // tunnel, a packet came from it.
  std::atomic<bool> tx{false}, rx{false};
  // Emitted at the session's stop: ends a hand-off that still waits for the device writer.
  boost::asio::cancellation_signal stopSend;
  std::shared_ptr<SessionPathCheck> path;
  std::shared_ptr<PathHealth> health;
};

// The supervisor's hold on the packet device: packets move between the device and whichever
// session is current, filtered by the tunnel's own addresses both ways.
class RecoveryDevice {
 public:
  struct Inbound {
    std::shared_ptr<OutboundSession> session;
    Packet packet;
  };

  RecoveryDevice(const boost::asio::any_io_executor& ex, std::shared_ptr<Endpoint> dev, std::set<IPAddr> allowed,
                 std::shared_ptr<Clock> clock)
      : dev_(std::move(dev)), allowed_(std::move(allowed)), down_(ex, 0), clock_(std::move(clock)) {}

  boost::asio::awaitable<Error> readDevice(ContextPtr ctx);
  boost::asio::awaitable<Error> writeDevice(ContextPtr ctx);
  // Installs the session as current and runs it until it fails or ctx ends.
  boost::asio::awaitable<Error> transfer(ContextPtr ctx, std::shared_ptr<Endpoint> session,
                                         std::shared_ptr<PathHealth> health, std::function<void()> online,
                                         std::shared_ptr<OutboundSession>* installed = nullptr);

  std::optional<IPAddr> pingSource, pingGateway;
  PingCallback onPing;
  bool checkPath = false;

 private:
  boost::asio::awaitable<Error> upstream(std::shared_ptr<Endpoint> s, std::shared_ptr<OutboundSession> out,
                                         std::shared_ptr<GatewayProbe> probe, std::shared_ptr<OneShot> stop);
  boost::asio::awaitable<Error> downstream(std::shared_ptr<Endpoint> s, std::shared_ptr<OutboundSession> out,
                                           std::shared_ptr<GatewayProbe> probe, std::shared_ptr<OneShot> stop);

  std::shared_ptr<Endpoint> dev_;
  std::set<IPAddr> allowed_;
  std::shared_ptr<OutboundSession> current_;
  Chan<Inbound> down_;
  std::shared_ptr<Clock> clock_;
};

// Runs until ctx ends; returns a start refusal, or the cause that ended it.
boost::asio::awaitable<Error> Supervise(ContextPtr ctx, std::shared_ptr<Endpoint> device,
                                        std::vector<IPAddr> assigned, DialFunc dial, RecoveryPolicy policy);

// The jittered delay for the current backoff S: uniform in
// [max(min, S - S/4), S + min(max - S, S/4)].
Clock::Duration backoffDelay(Clock::Duration s, Clock::Duration min, Clock::Duration max);

}  // namespace nv::core
