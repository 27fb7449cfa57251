// The supervisor tests' rig: a fake device, fake sessions and a supervisor on a scaled clock.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/supervise.hpp"

namespace nv::core {
// The parse result is dereferenced unchecked, so pass only valid address literals.
inline IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// The operating system's side: what it sends and what it is given.
class FakeDevice : public Endpoint {
 public:
  FakeDevice() : fromOS(256), toOS(256) {}
  boost::asio::awaitable<Result<Packet>> ReadPacket() override {
    // Checked first, so a set error wins over queued packets; a default Error counts as no
    // failure.
    if (failRead) co_return Result<Packet>(failRead);
    // A backlog is handed out without suspending, as the split router does.
    if (!backlog.empty()) {
      Packet p = std::move(backlog.front());
      backlog.pop_front();
      co_return p;
    }
    // Suspends while fromOS is empty. A backlog filled during this wait is not noticed until the
    // next read.
    co_return co_await fromOS.asyncPop();
  }
  boost::asio::awaitable<Error> WritePacket(Packet p) override {
    delivered.push_back(std::move(p));
    co_return nullptr;
  }
  Error Close() override {
    ++closes;
    fromOS.close();
    return nullptr;
  }
  PacketQueue fromOS, toOS;
  std::deque<Packet> backlog;
  std::vector<Packet> delivered;
  int closes = 0;
  Error failRead;
};

// A session to a pretend exit server that can reflect packets and answer the gateway probe.
class FakeSession : public Endpoint {
 public:
  FakeSession(bool answerProbe, bool reflect) : answer(answerProbe), reflect(reflect), inbound(256) {}
  boost::asio::awaitable<Result<Packet>> ReadPacket() override { co_return co_await inbound.asyncPop(); }
  boost::asio::awaitable<Error> WritePacket(Packet p) override {
    // as_tuple turns the timer's cancellation into a value; without it release() would make this
    // wait throw.
    if (gate && held) co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Checked after the gate, so a write held while the session is closed fails instead of being
    // recorded as sent.
    if (inbound.closed()) co_return ErrClosed;
    sent.push_back(p);
    // 28 bytes are an IPv4 header without options plus an ICMP header; byte 9 is the protocol (1
    // is ICMP) and byte 20 the type (8 is an echo request). The tests' UDP packets fall through to
    // the reflect branch.
    bool icmpEcho = p.size() >= 28 && p[9] == 1 && p[20] == 8;
    if (icmpEcho) {
      ++probes;
      if (answer) {
        // Echo reply: swap the addresses, type 0, checksum adjusted for the type change.
        Packet r = p;
        // Swaps source (bytes 12 to 15) and destination (16 to 19). The IP header checksum stays
        // valid because the sum does not depend on word order.
        std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
        r[20] = 0;
        // Type 8 to 0 lowers the first ICMP word by 0x0800, so the checksum rises by as much, with
        // the carry folded back in: 0xFC00 + 0x0800 = 0x10400 becomes 0x0401.
        uint32_t sum = (uint32_t(r[22]) << 8 | r[23]) + 0x0800;
        sum = (sum & 0xffff) + (sum >> 16);
        r[22] = uint8_t(sum >> 8);
        r[23] = uint8_t(sum);
        inbound.tryPush(std::move(r));
      }
    } else if (reflect) {
      Packet r = p;
      std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
      inbound.tryPush(std::move(r));
    }
    co_return nullptr;
  }
  Error Close() override {
    inbound.close();
    // Without this a write held at the gate would stay suspended after the close.
    release();
    return nullptr;
  }
  // Makes writes wait until release().
  void hold(boost::asio::io_context& io) {
    // An expiry at the end of time never comes, so only a cancel ends the wait.
    gate = std::make_unique<boost::asio::steady_timer>(io, boost::asio::steady_timer::time_point::max());
    held = true;
  }
  void release() {
    // Cleared before the cancel, so later writes skip the gate; cancelling affects only waits
    // already pending.
    held = false;
    if (gate) gate->cancel();
  }
  std::unique_ptr<boost::asio::steady_timer> gate;
  bool held = false;
  bool answer, reflect;
  PacketQueue inbound;
  std::vector<Packet> sent;
  int probes = 0;
};

// io is declared first and so destroyed after the sessions listed here, whose gate timers depend
// on it.
struct Rig {
  boost::asio::io_context io;
  std::shared_ptr<ScaledClock> clock = std::make_shared<ScaledClock>(200);
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::vector<std::string> states;
  std::vector<Error> stateErrors;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  int dials = 0;
  std::function<Result<std::shared_ptr<Endpoint>>(int)> script;
  ContextPtr ctx;
  Canceler cancel;
  std::optional<Error> result;
  RecoveryPolicy policy;

  Rig() {
    std::tie(ctx, cancel) = Context::withCancel(nullptr);
    policy.clock = clock;
    // states and stateErrors grow together, so one index reads both. The callback captures this,
    // so a Rig must stay where it was built.
    policy.OnState = [this](SupervisorState s, const Error& e) {
      states.push_back(stateWord(s));
      stateErrors.push_back(e);
    };
  }
  std::shared_ptr<FakeSession> session(bool answerProbe, bool reflect) {
    auto s = std::make_shared<FakeSession>(answerProbe, reflect);
    // Kept here so that a test can inspect a session after the supervisor has dropped it.
    sessions.push_back(s);
    return s;
  }
  void start(std::vector<IPAddr> assigned) {
    DialFunc dial = [this](ContextPtr) -> boost::asio::awaitable<Result<std::shared_ptr<Endpoint>>> {
      // The script gets the zero-based number of the dial, and dials then holds how many have been
      // made.
      co_return script(dials++);
    };
    // Only queues the coroutine; it first runs when runUntil() pumps io, and reads ctx, device and
    // policy then.
    boost::asio::co_spawn(
        io,
        [this, assigned, dial]() -> boost::asio::awaitable<void> {
          result = co_await Supervise(ctx, device, assigned, dial, policy);
        },
        boost::asio::detached);
  }
  // The limit is real time, not scaled clock time. The predicate is tested between slices of about
  // 1 ms, so it may see several events at once. When io runs out of work it stops and later slices
  // return immediately, leaving the loop to spin until the limit.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void stop() {
    cancel();
    // Also passes at once if the supervisor has already ended.
    EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
  }
  int count(const std::string& s) const { return int(std::count(states.begin(), states.end(), s)); }
};

inline const Error ErrRefused = makeError("connection refused");

}  // namespace nv::core
