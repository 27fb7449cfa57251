#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/packet/packet.hpp"
#include "core/supervise.hpp"

namespace nv::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Turns of the thread a full outbound queue gives its session's writer.
constexpr int kTurns = 4;
}

asio::awaitable<Error> RecoveryDevice::readDevice(ContextPtr ctx) {
  for (;;) {
    if (auto err = ctx->err()) co_return err;
    auto r = co_await dev_->ReadPacket();
    if (!r) co_return r.err;
    auto cur = current_;
    if (!cur) continue;
    auto a = packet::Addresses(r.value);
    if (!a.valid || !allowed_.contains(a.source)) continue;
    cur->tx = true;
    // Never waits: a slow session must not stall the device.
    if (cur->up->try_send(boost::system::error_code(), std::move(r.value))) continue;
    // Full. A device that hands out its backlog without suspending fills the queue before
    // the session's writer has even run, so the ready tasks get a few turns of the thread
    // (never a wait for the session itself); a session that still takes nothing loses the
    // packet.
    auto ex = co_await asio::this_coro::executor;
    for (int turn = 0; turn < kTurns; ++turn) {
      co_await asio::post(ex, asio::use_awaitable);
      if (current_ != cur || cur->up->try_send(boost::system::error_code(), std::move(r.value))) break;
    }
  }
}

asio::awaitable<Error> RecoveryDevice::writeDevice(ContextPtr ctx) {
  // The end of ctx cancels the wait below; a two-way wait per packet would cost more than
  // the packet.
  auto ex = co_await asio::this_coro::executor;
  auto ended = ctx->onDone(ex, [this] { down_.cancel(); });
  for (;;) {
    if (auto err = ctx->err()) co_return err;
    // A hand-off already waiting is taken at once.
    std::optional<Inbound> taken;
    down_.try_receive([&](boost::system::error_code ec, Inbound v) {
      if (!ec) taken.emplace(std::move(v));
    });
    if (!taken) {
      auto [ec, v] = co_await down_.async_receive(tuple);
      if (auto err = ctx->err()) co_return err;
      if (ec == asio::experimental::error::channel_cancelled) continue;  // a sender's wait was cut short
      if (ec) co_return ErrClosed;
      taken.emplace(std::move(v));
    }
    Inbound in = std::move(*taken);
    if (in.session != current_) continue;  // a stale session's packet
    Error err = co_await dev_->WritePacket(std::move(in.packet));
    if (err && !is(err, ErrPacketTooLarge)) co_return err;
  }
}

asio::awaitable<Error> RecoveryDevice::upstream(std::shared_ptr<Endpoint> s, std::shared_ptr<OutboundSession> out,
                                                std::shared_ptr<GatewayProbe> probe, std::shared_ptr<OneShot> stop) {
  if (probe) {
    probe->sent.try_send(boost::system::error_code(), clock_->now());
    Packet request = probe->request;
    Error failed = co_await s->WritePacket(std::move(request));
    if (failed) {
      // No reply will come: the reporter need not wait for its time-out.
      probe->received.try_send(boost::system::error_code(), Clock::TimePoint{});
    }
  }
  for (;;) {
    if (stop->fired()) co_return nullptr;
    // What is already queued is written back to back without a round through the scheduler.
    std::optional<Packet> taken;
    out->up->try_receive([&](boost::system::error_code ec, Packet v) {
      if (!ec) taken.emplace(std::move(v));
    });
    if (!taken) {
      // The stop also closes the queue, which ends this wait.
      auto [ec, v] = co_await out->up->async_receive(tuple);
      if (ec || stop->fired()) co_return nullptr;
      taken.emplace(std::move(v));
    }
    Packet p = std::move(*taken);
    Error err = co_await s->WritePacket(std::move(p));
    if (err && !is(err, ErrPacketTooLarge)) co_return err;
  }
}

asio::awaitable<Error> RecoveryDevice::downstream(std::shared_ptr<Endpoint> s, std::shared_ptr<OutboundSession> out,
                                                  std::shared_ptr<GatewayProbe> probe, std::shared_ptr<OneShot> stop) {
  for (;;) {
    auto r = co_await s->ReadPacket();
    if (!r) co_return r.err;
    auto a = packet::Addresses(r.value);
    if (!a.valid || !allowed_.contains(a.destination)) continue;
    out->rx = true;
    if (out->health) out->health->ready.fire();
    out->path->received();
    if (probe && probe->isReply(r.value)) {
      if (out->health && out->path) out->path->supported = true;
      probe->received.try_send(boost::system::error_code(), clock_->now());
      continue;
    }
    if (stop->fired()) co_return nullptr;
    Inbound in{out, std::move(r.value)};
    // A writer already waiting takes the packet at once; otherwise wait for it. The stop
    // cancels the wait through the session's own signal: a two-way wait per packet would
    // cost more than the packet.
    if (down_.try_send(boost::system::error_code(), std::move(in))) continue;
    auto token = asio::bind_cancellation_slot(out->stopSend.slot(), tuple);
    auto [ec] = co_await down_.async_send(boost::system::error_code(), std::move(in), token);
    if (stop->fired()) co_return nullptr;
    (void)ec;  // cut short by the end of the device writer: the packet is dropped
  }
}

asio::awaitable<Error> RecoveryDevice::transfer(ContextPtr ctx, std::shared_ptr<Endpoint> session,
                                                std::shared_ptr<PathHealth> health, std::function<void()> online,
                                                std::shared_ptr<OutboundSession>* installed) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<OutboundSession>(ex);
  out->health = health;
  std::shared_ptr<GatewayProbe> probe;
  if (pingSource && pingGateway) probe = newGatewayProbe(ex, *pingSource, *pingGateway);
  if (health && !probe) {
    session->Close();
    co_return ErrNoProbe;
  }
  // Every session can be checked: the supervisor checks a session that goes quiet even when
  // nobody asks for path checks.
  out->path = std::make_shared<SessionPathCheck>(probe, clock_);
  current_ = out;
  if (installed) *installed = out;
  if (health) health->started.fire();
  else if (online) online();

  auto [reporterCtx, stopReporter] = Context::withCancel(ctx);
  auto reporterDone = std::make_shared<OneShot>();
  bool reporting = false;
  if (onPing || checkPath || health) {
    if (probe) {
      reporting = true;
      auto cb = [this, out, health, reporterCtx = reporterCtx](std::optional<Clock::Duration> rtt, bool ok) {
        if (out->path && !health) out->path->supported = ok;
        if (!onPing) return;
        if (!health) {
          onPing(rtt, ok);
          return;
        }
        // With health checks the ping is told once "online" has been announced.
        asio::co_spawn(
            out->up->get_executor(),
            [this, health, rtt, ok, reporterCtx]() -> asio::awaitable<void> {
              co_await (health->announced.wait() || waitDone(reporterCtx));
              if (!health->announced.fired()) co_return;
              if (health->retried) onPing(std::nullopt, false);
              else onPing(rtt, ok);
            },
            asio::detached);
      };
      asio::co_spawn(
          ex,
          [probe, reporterCtx = reporterCtx, clock = clock_, cb, reporterDone]() -> asio::awaitable<void> {
            co_await probe->report(reporterCtx, clock, cb);
            reporterDone->fire();
          },
          asio::detached);
    } else if (onPing) {
      onPing(std::nullopt, false);
    }
  }

  // The two session tasks run as a pair; the first to end, or the end of ctx, ends both. The
  // end of ctx comes through the same channel as a third message, so that no task's result
  // is lost to a race between them.
  auto stop = std::make_shared<OneShot>();
  auto results = std::make_shared<Chan<std::pair<bool, Error>>>(ex, 3);
  auto spawn = [&](asio::awaitable<Error> task) {
    asio::co_spawn(
        ex,
        [results, t = std::move(task)]() mutable -> asio::awaitable<void> {
          Error e = co_await std::move(t);
          results->try_send(boost::system::error_code(), std::make_pair(true, e));
        },
        asio::detached);
  };
  spawn(upstream(session, out, probe, stop));
  spawn(downstream(session, out, probe, stop));
  auto [pairCtx, endPair] = Context::withCancel(ctx);
  asio::co_spawn(
      ex,
      [results, pairCtx = pairCtx]() -> asio::awaitable<void> {
        co_await waitDone(pairCtx);
        results->try_send(boost::system::error_code(), std::make_pair(false, Error()));
      },
      asio::detached);
  auto [ec, first] = co_await results->async_receive(tuple);
  Error result = first.first ? first.second : ctx->err();
  stop->fire();
  out->up->close();
  out->stopSend.emit(asio::cancellation_type::terminal);
  if (current_ == out) current_.reset();
  session->Close();
  endPair();
  for (int pending = 2; pending > 0; --pending) co_await results->async_receive(tuple);

  stopReporter();
  if (reporting) co_await reporterDone->wait();
  co_return result;
}

}  // namespace nv::core
