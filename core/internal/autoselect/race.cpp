/*
 * Probes candidate servers in parallel and hands out the identifiers of those that pass, roughly
 * in the order they finished. Selection::start gives the race a thread and io_context of its own;
 * there raceTask filters the candidates, schedule runs a bounded number of probes, and each
 * passing one is pushed to Results. A consumer on another thread blocks in Results::next, which is
 * why Results has a mutex. The states shared between coroutines have none and rely on one thread
 * running the executor. check is the connection test itself, over HTTP/2, HTTP/3 or a staggered
 * pair of both.
 */
#include "core/internal/autoselect/race.hpp"

#include <algorithm>
#include <map>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/ascii.hpp"
#include "core/base/waker.hpp"
#include "core/internal/autoselect/eligibility.hpp"
#include "core/internal/config/client.hpp"
#include "core/internal/config/json.hpp"
#include "core/internal/masque/open.hpp"
#include "core/internal/mobileprofile/launch.hpp"
#include "core/internal/mobileprofile/origin.hpp"
#include "core/internal/mobileprofile/prepare.hpp"
#include "core/internal/netdev/netdev.hpp"
#include "core/net/pem.hpp"
#include "core/net/quic.hpp"

namespace nv::autoselect {
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {


struct Job {
  std::string id;  // letter case as given
  core::Options options;
};

struct Finished {
  std::string id;  // empty: the probe failed
  SteadyTime at;
};

// Held by shared_ptr because schedule can return while probes still run; a late probe then reports
// into a state that nobody reads. The deque has no lock, so schedule and its probes must share a
// single-threaded executor.
struct ScheduleState {
  std::deque<Finished> finished;
  Waker waker;
};

// Reports one Finished whether the check passed, failed, threw or was skipped. schedule lowers its
// running count only by these reports, so a missing one would leave it waiting until the context
// ends.
asio::awaitable<void> probeTask(std::shared_ptr<ScheduleState> st, ContextPtr ctx, SteadyTime deadline,
                                CheckFunc check, Job job) {
  bool ok = false;
  if (!ctx->err() && Clock::now() < deadline) {
    try {
      auto probe = check(ctx, job.options);
      Error err = co_await std::move(probe);
      ok = !err;
    } catch (...) {
      ok = false;
    }
  }
  // The time is taken here, when the probe ends, so that schedule can order by completion and not
  // by when it happened to wake up.
  st->finished.push_back({ok ? job.id : std::string(), Clock::now()});
  st->waker.wake();
}

// Keeps up to kMaxProbes probes in flight and refills the free slots after each batch of results.
// It returns early, without waiting for running probes, when the context ends or the deadline
// passes; raceTask then cancels them.
asio::awaitable<void> schedule(ContextPtr ctx, std::vector<Job> jobs, CheckFunc check, std::shared_ptr<Results> out) {
  auto ex = co_await asio::this_coro::executor;
  // When not all jobs fit in the first round, those at the back may never be tried before the
  // limit, so the order is drawn at random. With fewer jobs all start at once and order hardly
  // matters.
  if (jobs.size() > kMaxProbes) {
    std::random_device rd;
    std::mt19937_64 rng((uint64_t(rd()) << 32) | rd());
    std::shuffle(jobs.begin(), jobs.end(), rng);
  }
  // Without a deadline the maximum time point stands in, and the comparisons below need no special
  // case.
  const SteadyTime deadline = ctx->deadline().value_or(SteadyTime::max());
  auto st = std::make_shared<ScheduleState>();
  // Without this wake-up the loop would sleep through a cancellation until some probe reported.
  auto reg = ctx->onDone(ex, [st] { st->waker.wake(); });
  auto over = [&] { return ctx->err() || Clock::now() >= deadline; };

  size_t next = 0, running = 0;
  while (running > 0 || next < jobs.size()) {
    while (running < kMaxProbes && next < jobs.size()) {
      if (over()) co_return;
      asio::co_spawn(ex, probeTask(st, ctx, deadline, check, std::move(jobs[next++])), asio::detached);
      ++running;
    }
    // A wake-up can come from the context as well as from a probe, so both are tested again each
    // time round.
    while (st->finished.empty()) {
      if (ctx->err()) co_return;
      co_await st->waker.wait();
    }
    size_t n = std::min(st->finished.size(), kMaxProbes);
    std::vector<Finished> batch(st->finished.begin(), st->finished.begin() + long(n));
    st->finished.erase(st->finished.begin(), st->finished.begin() + long(n));
    // Several probes may have finished before this coroutine got to run. Sorting by end time, then
    // by identifier, makes the order of a batch independent of how they were queued.
    std::sort(batch.begin(), batch.end(), [](const Finished& a, const Finished& b) {
      return a.at != b.at ? a.at < b.at : a.id < b.id;
    });
    for (const auto& r : batch) {
      if (r.id.empty()) continue;
      // Tested again for each result, since time passes while a batch is handed out. Leaving at
      // the first late result loses nothing, because the batch is sorted and the rest ended no
      // earlier.
      if (ctx->err() || r.at >= deadline || Clock::now() >= deadline) co_return;
      out->push(r.id);
    }
    running -= n;
  }
}

// Every path, an exception included, runs down to the cancel and close at the end. A consumer
// blocked in Results::next depends on that close to learn that nothing more will come.
asio::awaitable<void> raceTask(ContextPtr ctx, Canceler cancel, std::vector<Candidate> candidates, CheckFunc check,
                               std::shared_ptr<Results> out) {
  try {
    std::map<std::string, int> seen;
    // Identifiers are counted without regard to case before any is used, so an ambiguous one drops
    // all its holders: with "AB", "ab" and "cd" only "cd" is left.
    for (const auto& c : candidates) ++seen[asciiLower(c.id)];
    std::vector<Job> jobs;
    bool stopped = false;
    for (const auto& c : candidates) {
      // Options() may have to prepare and parse a whole launch request, so a cancelled race stops
      // between candidates instead of working through the list.
      if (ctx->err()) {
        stopped = true;
        break;
      }
      if (seen[asciiLower(c.id)] > 1) continue;
      if (auto o = c.Options()) jobs.push_back({c.id, std::move(*o)});
    }
    if (!stopped) {
      auto run = schedule(ctx, std::move(jobs), std::move(check), out);
      co_await std::move(run);
    }
  } catch (...) {
  }
  // Ends every probe still running.
  cancel();
  out->close();
}

// "h2" probe: TLS with ALPN exactly "h2" over the dial address; no request is sent.
asio::awaitable<Error> probeH2(ContextPtr ctx, core::Options o, net::TLSConfig tls) {
  Result<net::SocketPtr> sock;
  if (o.DialContext) {
    auto d = o.DialContext(ctx, "tcp", o.DialAddress);
    sock = co_await std::move(d);
  } else {
    net::Dialer plain;
    plain.timeout = std::chrono::nanoseconds(0);  // the context bounds it
    auto d = net::dialTCP(ctx, plain, o.DialAddress);
    sock = co_await std::move(d);
  }
  if (!sock) co_return sock.err;
  tls.alpn = {"h2"};
  tls.handshakeTimeout = std::chrono::nanoseconds(0);
  auto hs = net::TLSConnection::handshake(ctx, std::move(sock.value), tls);
  auto conn = co_await std::move(hs);
  if (!conn) co_return conn.err;
  // With an ECH list configured, a completed handshake is not enough: the server must also have
  // accepted ECH.
  bool ok = conn.value->alpn() == "h2" && (tls.echConfigList.empty() || conn.value->echAccepted());
  conn.value->close();
  if (!ok) co_return ErrUnavailable;
  // If the context ended during the handshake, its error is returned in place of success.
  co_return ctx->err();
}

// "h3" probe: CONNECT-IP over HTTP/3 opened in probe mode.
asio::awaitable<Error> probeH3(ContextPtr ctx, core::Options o, net::QuicTlsSettings tls) {
  masque::OpenRequest req;
  req.ctx = ctx;
  req.probe = true;
  req.origin = o.Origin;
  req.dialAddress = o.DialAddress;
  // The request holds a pointer to this coroutine's own parameter, which lives in the frame until
  // the awaited open has finished.
  req.tls = &tls;
  if (o.ListenPacket) req.listen = o.ListenPacket;
  auto opening = masque::open(std::move(req));
  auto opened = co_await std::move(opening);
  co_return opened.err;
}

// An empty optional means the half has not finished; one holding a null Error means it passed.
// Hence the double test `st->h2 && !*st->h2` in dual.
struct DualState {
  std::optional<Error> h3, h2;
  Waker waker;
};

// An exception is turned into ErrUnavailable, because dual waits for a recorded outcome and would
// otherwise sleep until its context ended.
asio::awaitable<void> runHalf(std::shared_ptr<DualState> st, bool h3, ContextPtr ctx, core::Options o,
                              net::TLSConfig tls2, net::QuicTlsSettings tls3) {
  Error err;
  try {
    if (h3) {
      auto p = probeH3(ctx, std::move(o), std::move(tls3));
      err = co_await std::move(p);
    } else {
      auto p = probeH2(ctx, std::move(o), std::move(tls2));
      err = co_await std::move(p);
    }
  } catch (...) {
    err = ErrUnavailable;
  }
  (h3 ? st->h3 : st->h2) = err;
  st->waker.wake();
}

// "h3-h2": HTTP/3 first, HTTP/2 from the stagger on or at once after a UDP path failure.
asio::awaitable<Error> dual(ContextPtr parent, core::Options o, net::TLSConfig tls2, net::QuicTlsSettings tls3,
                            Timing timing) {
  auto ex = co_await asio::this_coro::executor;
  // The halves run under a child context, so the loser can be stopped without ending the caller's
  // context.
  auto [ctx, cancel] = Context::withCancel(parent);
  // Cancels on every way out of the coroutine, so a half still running is told to stop.
  struct CancelOnExit {
    Canceler c;
    ~CancelOnExit() { c(); }
  } onExit{cancel};
  auto st = std::make_shared<DualState>();
  auto reg = ctx->onDone(ex, [st] { st->waker.wake(); });
  auto udpPath = [](const Error& e) { return is(e, ErrUDPPath); };

  asio::co_spawn(ex, runHalf(st, true, ctx, o, tls2, tls3), asio::detached);
  const auto staggerAt = Clock::now() + timing.stagger;
  bool h2Started = false;
  for (;;) {
    if (ctx->err()) co_return ctx->err();
    if (st->h3) {
      // Any HTTP/3 outcome other than a UDP path failure is final, be it success or error, even
      // while HTTP/2 is still running.
      if (!udpPath(*st->h3)) co_return *st->h3;
      // The UDP path is unusable: HTTP/2 decides, started now unless it already runs.
      if (!h2Started) {
        asio::co_spawn(ex, runHalf(st, false, ctx, o, tls2, tls3), asio::detached);
        h2Started = true;
      }
      // HTTP/2 may have finished before HTTP/3 failed; its outcome then counts at once. Otherwise
      // the loop goes on waiting for it.
      if (st->h2) co_return *st->h2;
    } else if (h2Started && st->h2 && !*st->h2) {
      // An HTTP/2 failure alone does not get here: HTTP/3 is still pending and may yet pass.
      co_return nullptr;  // HTTP/2 passed first
    }
    if (!h2Started && Clock::now() >= staggerAt) {
      asio::co_spawn(ex, runHalf(st, false, ctx, o, tls2, tls3), asio::detached);
      h2Started = true;
      continue;
    }
    // Once HTTP/2 runs no timer is needed, since only a finished half or the end of the context
    // can change the outcome.
    std::optional<SteadyTime> until;
    if (!h2Started) until = staggerAt;
    co_await st->waker.wait(until);
  }
}

}  // namespace

// Any failure yields nullopt, and raceTask then leaves the candidate out. A bundle is first turned
// into a launch request, so both forms go through the same parseLaunch and Allowed checks. Running
// Eligible first spares that work for servers ruled out by identifier or name.
std::optional<core::Options> Candidate::Options() const {
  if (!Eligible(id, name)) return std::nullopt;
  // Equal flags mean both forms are present or neither is; exactly one is required.
  if (launch.has_value() == bundle.has_value()) return std::nullopt;
  std::string request;
  if (bundle) {
    auto prepared = mobileprofile::Prepare(*bundle, "", "", "");
    if (!prepared) return std::nullopt;
    request = mobileprofile::encodeLaunchRequest(prepared.value);
  } else {
    request = *launch;
  }
  auto parsed = mobileprofile::parseLaunch(request, true, true);
  if (!parsed) return std::nullopt;
  if (!Allowed(id, name, parsed.value.launch.options)) return std::nullopt;
  return std::move(parsed.value.launch.options);
}

// One malformed element fails the whole list, while unknown members are skipped. A null element
// becomes a candidate with an empty identifier, which Options() refuses later.
std::optional<std::vector<Candidate>> decodeCandidates(std::string_view text) {
  namespace json = config::json;
  // The positions here are the case numbers of the switch below, so the two must change together.
  static const std::vector<std::string_view> fields = {"id", "name", "launch", "bundle"};
  auto doc = json::single(text);
  if (!doc) return std::nullopt;
  auto elements = json::arrayElements(*doc);
  if (!elements) return std::nullopt;
  std::vector<Candidate> out;
  for (auto raw : *elements) {
    Candidate c;
    if (!json::isNull(raw)) {
      auto members = json::objectMembers(raw);
      if (!members) return std::nullopt;
      for (const auto& m : *members) {
        auto f = json::fieldIndex(m.name, fields);
        if (!f) continue;
        switch (*f) {
          case 0:
            if (!config::decodeString(m.raw, c.id)) return std::nullopt;
            break;
          case 1:
            if (!config::decodeString(m.raw, c.name)) return std::nullopt;
            break;
          // launch and bundle are kept as raw JSON text; what they contain is examined only in
          // Candidate::Options.
          case 2:
            // null reads as absent, as for every other optional member
            if (json::isNull(m.raw)) c.launch.reset();
            else c.launch = std::string(m.raw);
            break;
          case 3:
            if (json::isNull(m.raw)) c.bundle.reset();
            else c.bundle = std::string(m.raw);
            break;
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Both callbacks tie their sockets to the interface with this index. They capture by value, as
// they outlive this call.
Network boundNetwork(uint32_t index) {
  net::Dialer d;
  d.control = [index](std::string_view, std::string_view, int fd) { return netdev::bindToInterface(fd, index); };
  Network n;
  n.dial = [d](ContextPtr ctx, std::string, std::string address) { return net::dialTCP(ctx, d, address); };
  n.listen = [index](const asio::any_io_executor& ex, const std::string& network,
                     const std::string&) -> Result<std::shared_ptr<udp::socket>> {
    auto sock = std::make_shared<udp::socket>(ex);
    // Any network name other than "udp6" gets an IPv4 socket.
    auto family = network == "udp6" ? udp::v6() : udp::v4();
    boost::system::error_code ec;
    sock->open(family, ec);
    if (ec) return makeError(std::error_code(ec.value(), std::generic_category()), "listen " + network);
    // The interface is set before the port is bound. On an error the shared_ptr goes out of scope
    // and closes the socket.
    if (Error err = netdev::bindToInterface(sock->native_handle(), index)) return err;
    // Port 0 lets the system pick a free one; the requested local address is not used.
    sock->bind(udp::endpoint(family, 0), ec);
    if (ec) return makeError(std::error_code(ec.value(), std::generic_category()), "listen " + network);
    return sock;
  };
  return n;
}

// Settings that cannot work are refused before any socket is opened; then Transport picks one
// probe, and every value other than h2 and h3 leads to the staggered pair.
asio::awaitable<Error> check(ContextPtr ctx, core::Options o, std::optional<Network> network, Timing timing) {
  auto origin = mobileprofile::parseOrigin(o.Origin);
  if (!origin || origin->host.empty()) co_return ErrUnavailable;
  // An empty trust text passes this test; a non-empty one must hold at least one certificate.
  if (!o.TrustPEM.empty() && net::countCertificates(o.TrustPEM) == 0) co_return ErrUnavailable;
  std::vector<uint8_t> echList = o.ECHConfigList.value_or(std::vector<uint8_t>());
  if (o.RequireECH && echList.empty()) co_return ErrUnavailable;
  if (network) {
    // Both callbacks are required even when one transport would do, so a partly filled Network
    // never leaves the options' own dialer or listener in use.
    if (!network->dial || !network->listen) co_return ErrUnavailable;
    auto ex = co_await asio::this_coro::executor;
    o.DialContext = network->dial;
    // Captures the function and the executor by value, since the options move on into the probe
    // coroutines.
    o.ListenPacket = [listen = network->listen, ex](const ContextPtr&, const std::string& n, const std::string& local) {
      return listen(ex, n, local);
    };
  }
  net::TLSConfig tls2;
  tls2.serverName = origin->host;
  tls2.trustPEM = o.TrustPEM;
  tls2.echConfigList = echList;
  net::QuicTlsSettings tls3;
  tls3.serverName = origin->host;
  tls3.trustPEM = o.TrustPEM;
  tls3.echConfigList = echList;
  // 0x0304 is the TLS 1.3 version code, the lowest QUIC permits.
  tls3.minVersion = 0x0304;

  if (o.Transport == core::TransportChoice::h2) {
    auto p = probeH2(ctx, std::move(o), std::move(tls2));
    co_return co_await std::move(p);
  }
  if (o.Transport == core::TransportChoice::h3) {
    auto p = probeH3(ctx, std::move(o), std::move(tls3));
    co_return co_await std::move(p);
  }
  auto p = dual(ctx, std::move(o), std::move(tls2), std::move(tls3), timing);
  co_return co_await std::move(p);
}

// The lock is released before the notification, so a woken consumer does not run straight into a
// held mutex.
void Results::push(std::string id) {
  {
    std::lock_guard lk(mu_);
    ids_.push_back(std::move(id));
  }
  cv_.notify_all();
}

// Closing does not discard queued identifiers: next() looks at the queue before it looks at
// closed_.
void Results::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Results::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// The empty locked block matters. A consumer in next() holds the mutex from its check of the
// context until it sleeps, so taking the mutex once ensures that the notification cannot fall
// between the two and be lost. The context must be cancelled before this call.
void Results::wake() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

// Blocks until an identifier arrives, the results are closed or the context ends, the last of
// which wins over a waiting identifier. Cancelling the context does not by itself wake a sleeper;
// wake() does that. With a null context only an identifier or close() ends the wait.
std::optional<std::string> Results::next(const ContextPtr& ctx) {
  auto deadline = ctx ? ctx->deadline() : std::nullopt;
  auto ended = [&] { return (ctx && ctx->err()) || (deadline && Clock::now() >= *deadline); };
  std::unique_lock lk(mu_);
  for (;;) {
    // An identifier that arrives together with the end of the context is not handed out.
    if (ended()) return std::nullopt;
    if (!ids_.empty()) {
      std::string id = std::move(ids_.front());
      ids_.pop_front();
      return id;
    }
    if (closed_) return std::nullopt;
    if (deadline) cv_.wait_until(lk, *deadline);
    else cv_.wait(lk);
  }
}

// Returns at once with empty Results that fill while the executor runs. The time limit sits on a
// child context, so when it expires the race closes its results and the caller's context stays as
// it was.
std::shared_ptr<Results> race(const asio::any_io_executor& ex, ContextPtr ctx, std::vector<Candidate> candidates,
                              CheckFunc check, Timing timing) {
  auto out = std::make_shared<Results>();
  auto [child, cancel] = Context::withTimeout(ctx, timing.limit);
  asio::co_spawn(ex, raceTask(child, cancel, std::move(candidates), std::move(check), out), asio::detached);
  return out;
}

// `cancel` must be the one that ends `ctx`, since end() and the destructor rely on it to stop both
// the race and a blocked next().
std::shared_ptr<Selection> Selection::start(ContextPtr ctx, Canceler cancel, std::vector<Candidate> candidates,
                                            CheckFunc check, Timing timing) {
  std::shared_ptr<Selection> s(new Selection());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->io_ = std::make_shared<asio::io_context>(1);
  // The race is spawned before the thread starts, because io_context::run returns immediately when
  // it finds no work.
  s->results_ = race(s->io_->get_executor(), ctx, std::move(candidates), std::move(check), timing);
  // The thread ends by itself once the race and its probes have finished.
  s->thread_ = std::thread([io = s->io_] { io->run(); });
  return s;
}

// Cancelling first makes the probes wind up, so the join need not sit out the whole time limit.
Selection::~Selection() {
  cancel_();
  if (thread_.joinable()) {
    // If the last reference is dropped on the race's own thread, joining would mean waiting for
    // itself, so the thread is detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

std::optional<std::string> Selection::next() { return results_->next(ctx_); }

// Cancel comes before wake, so that a consumer woken in next() finds the context ended and returns
// instead of going back to sleep. The thread is not joined here; the destructor does that.
void Selection::end() {
  cancel_();
  results_->wake();
}

}  // namespace nv::autoselect
