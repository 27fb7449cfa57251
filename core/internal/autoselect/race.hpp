// The automatic-selection race: candidate servers are probed in parallel over sockets bound to
// the physical interface, and the identifiers of those that answered like a working exit
// server are delivered fastest first, all within one short window. A probe proves
// reachability, the server's TLS identity and the transport; it sends no token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/net/tls.hpp"
#include "core/session/options.hpp"

namespace nv::autoselect {

inline const Error ErrUnavailable = makeError("no automatic server available");
inline constexpr size_t kMaxProbes = 8;

// Durations that tests shorten.
struct Timing {
  std::chrono::nanoseconds limit = std::chrono::seconds(1);        // on top of the caller's deadline
  std::chrono::nanoseconds stagger = std::chrono::milliseconds(150);  // HTTP/2 after HTTP/3 in "h3-h2"
};

// One element of the candidate list; "launch" and "bundle" are kept as raw JSON.
struct Candidate {
  std::string id;
  std::string name;
  std::optional<std::string> launch;  // a launch request whose token may be absent
  std::optional<std::string> bundle;  // a profile document, prepared here

  // The probe options, or none when the candidate may not or cannot be probed.
  std::optional<core::Options> Options() const;
};

// A JSON array of candidates, member names matched without regard to case, other members
// ignored; none when it does not decode.
std::optional<std::vector<Candidate>> decodeCandidates(std::string_view text);

// Makes a UDP socket on the given executor: (executor, "udp4"/"udp6", local address).
using ListenFunc = std::function<Result<std::shared_ptr<boost::asio::ip::udp::socket>>(
    const boost::asio::any_io_executor&, const std::string&, const std::string&)>;

// The race's sockets.
struct Network {
  net::DialContextFunc dial;
  ListenFunc listen;
};

// Sockets bound to the interface index before they are used; default dialer settings.
Network boundNetwork(uint32_t index);

// A probe: no error when the server passed.
using CheckFunc = std::function<boost::asio::awaitable<Error>(ContextPtr, core::Options)>;

// The real probe; with a network, its dial and listen replace the options' own.
boost::asio::awaitable<Error> check(ContextPtr ctx, core::Options options, std::optional<Network> network,
                                    Timing timing = {});

// The race's result queue: filled by the race, read by any thread, closed when the race is over.
// Identifiers already queued stay readable after the close.
class Results {
 public:
  void push(std::string id);
  void close();
  bool closed() const;
  // Waits for the next identifier. None once ctx has ended (its deadline passed or it was
  // cancelled; wake() makes a waiter look again), or when the queue is closed and empty.
  std::optional<std::string> next(const ContextPtr& ctx);
  void wake();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ids_;
  bool closed_ = false;
};

// Starts the race task on ex and returns its result queue at once.
std::shared_ptr<Results> race(const boost::asio::any_io_executor& ex, ContextPtr ctx,
                              std::vector<Candidate> candidates, CheckFunc check, Timing timing = {});

// One race on its own thread, as the C interface keeps it.
class Selection {
 public:
  // ctx carries the caller's deadline; cancel ends it.
  static std::shared_ptr<Selection> start(ContextPtr ctx, Canceler cancel, std::vector<Candidate> candidates,
                                          CheckFunc check, Timing timing = {});
  ~Selection();
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  // Blocks until the next identifier, the end of the race or the end of the context.
  std::optional<std::string> next();
  // Cancels the race; a blocked next() returns at once.
  void end();

 private:
  Selection() = default;
  ContextPtr ctx_;
  Canceler cancel_;
  std::shared_ptr<Results> results_;
  std::shared_ptr<boost::asio::io_context> io_;
  std::thread thread_;
};

}  // namespace nv::autoselect
