/*
 * Exercises the packet flow on its own first, then whole engines started from a test launch
 * request. The flow tests play both sides in one thread, running the engine's coroutines on a
 * local io_context and calling the host's functions directly. The engine tests run against a live
 * maintenance task that logs events of its own, so those that check the log's exact content first
 * drain it until the first dial has been reported. Engines are closed explicitly, which also waits
 * for that task to finish.
 */
#include "core/cmd/neravel/engine.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "core/cmd/neravel/test_launch.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kLaunch = testlaunch::request();

// The engine's state folder for this run, removed at exit.
std::string stateDir() {
  // Made on the first call and kept for the whole process, so the engines of different tests share
  // one folder.
  static const nv::testing::TempDir dir("nv-host");
  return dir.path.string();
}

// Plays the engine's side for one packet of n bytes: the coroutine runs to its end on a private
// context, so the result is ready when get() is called.
Error write(PacketFlow& flow, size_t n) {
  asio::io_context io;
  auto f = asio::co_spawn(io, flow.WritePacket(Packet(n, 0x45)), asio::use_future);
  io.run();
  return f.get();
}

// With an MTU of 1280, lengths 1 and 1280 pass while 0 and 1281 fail. An empty packet gets
// ErrInvalidLength itself; the long one gets an error with the same text that also matches
// ErrPacketTooLarge.
TEST(PacketFlow, WriteChecksLengthAgainstMTU) {
  PacketFlow flow(1280);
  EXPECT_EQ(write(flow, 0), ErrInvalidLength);
  Error tooLong = write(flow, 1281);
  EXPECT_EQ(errorText(tooLong), "invalid device packet length");
  EXPECT_TRUE(is(tooLong, core::ErrPacketTooLarge)) << "a length the device cannot carry is dropped, not fatal";
  EXPECT_EQ(write(flow, 1280), nullptr);
  EXPECT_EQ(write(flow, 1), nullptr);
  EXPECT_EQ(flow.take().value.size(), 1280u);
  auto c = flow.counters();
  // Entries 2 and 3 are the written packets and bytes: 1280 + 1 = 1281. Neither failed write is
  // counted there, and taking a packet doesn't lower them. Only the 1281-byte packet counts as
  // refused, not the empty one.
  EXPECT_EQ(c[2], 2u);
  EXPECT_EQ(c[3], 1281u);
  EXPECT_EQ(flow.refused(), 1u);
}

TEST(PacketFlow, FullInputDropsWithoutWaiting) {
  PacketFlow flow(1280);
  uint8_t pkt[40] = {0x45};
  // Fills the queue to kQueueCapacity, with nobody reading, so the next offer must report full.
  // After Close() the answer changes to stopped although the queue was full, and take() returns an
  // error instead of waiting.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(flow.offer(pkt), PacketFlow::Offer::queued);
  EXPECT_EQ(flow.offer(pkt), PacketFlow::Offer::full);
  flow.Close();
  EXPECT_EQ(flow.offer(pkt), PacketFlow::Offer::stopped);
  EXPECT_EQ(flow.take().err, ErrClosed);
}

// The host's copies go into buffers the engine's side made and got back: whatever a buffer
// held before, each packet comes out with exactly its own bytes, both ways, shared or not.
TEST(PacketFlow, ReusedBuffersCarryOnlyTheirPacket) {
  auto flow = std::make_shared<PacketFlow>(1500);
  asio::io_context io;
  auto read = [&] {
    auto f = asio::co_spawn(io, flow->ReadPacket(), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  for (size_t round = 0; round < 300; ++round) {
    // Sizes jump up and down within 1 to 1500: rounds 0, 1 and 16 give 1, 98 and 53, since 16 * 97
    // = 1552 wraps to 52. A long packet's leftovers would therefore show in a shorter one that
    // follows. The other direction uses 1501 - n bytes and the inverted fill value, so the two
    // directions can't be confused.
    size_t n = 1 + (round * 97) % 1500;
    Packet in(n, uint8_t(round));
    ASSERT_EQ(flow->offer(in), PacketFlow::Offer::queued);
    auto got = read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value, in) << round;
    // What the engine writes comes back to its side once the host has copied it out.
    Packet out(1501 - n, uint8_t(~round));
    auto f = asio::co_spawn(io, flow->WritePacket(out), asio::use_future);
    io.restart();
    io.run();
    ASSERT_EQ(f.get(), nullptr);
    auto taken = flow->take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken.value, out) << round;
    // Must follow the comparison, since the move hands the buffer back for reuse.
    flow->giveBack(std::move(taken.value));
  }
  flow->Close();
}

// Trailing spaces bring the request to exactly kMaxLaunchRequest, which is accepted; one more
// space is refused. An empty or relative state directory is refused too. The 1279 MTU case uses
// "/", and the last start shows that this directory is accepted, so the refusal there comes from
// the MTU.
TEST(Engine, StartChecksSizeAndStateDirectory) {
  std::string padded = kLaunch + std::string(kMaxLaunchRequest - kLaunch.size(), ' ');
  ASSERT_EQ(padded.size(), kMaxLaunchRequest);
  auto ok = Engine::start(padded, 1, stateDir(), std::nullopt);
  ASSERT_TRUE(ok) << errorText(ok.err);
  ok.value->close();

  auto big = Engine::start(padded + " ", 1, stateDir(), std::nullopt);
  EXPECT_EQ(big.err, mobileprofile::ErrProfile);
  EXPECT_EQ(Engine::start(kLaunch, 1, "", std::nullopt).err, mobileprofile::ErrProfile);
  EXPECT_EQ(Engine::start(kLaunch, 1, "var/lib/neravel", std::nullopt).err, mobileprofile::ErrProfile);
  EXPECT_EQ(Engine::start(testlaunch::request("203.0.113.5:443", 1279), 1, "/", std::nullopt).err,
            mobileprofile::ErrProfile);
  auto root = Engine::start(kLaunch, 1, "/", std::nullopt);
  ASSERT_TRUE(root) << "the directory \"/\" passes the check";
  root.value->close();
}

TEST(Engine, PathCallsCollapseAndKeepLastIndex) {
  auto e = Engine::start(kLaunch, 3, stateDir(), std::nullopt).value;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->network(), 3u);
  e->path(7);
  e->path(9);
  EXPECT_EQ(e->network(), 9u);
  EXPECT_TRUE(e->wakeSignal().pending());
  e->checkPath();
  e->checkPath();
  EXPECT_TRUE(e->pathCheckSignal().pending());
  e->close();
}

TEST(Engine, LogKeepsNewest128AndSummaries) {
  auto e = Engine::start(kLaunch, 1, stateDir(), std::nullopt).value;
  ASSERT_TRUE(e);
  // The supervisor's first dial reports itself at once (and then waits on its connect): take
  // those events first, so that the log below holds only the test's own.
  std::vector<std::string> early;
  // Each events() call empties the log, so the results are gathered across passes. The deadline
  // ends the loop if the dial never reports, and the comparison below then fails.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       std::find(early.begin(), early.end(), "carrier begin") == early.end() && std::chrono::steady_clock::now() < until;) {
    for (const auto& ev : nlohmann::json::parse(e->events()))
      early.push_back(ev["event"].get<std::string>() + " " + ev.value("phase", ""));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(early, (std::vector<std::string>{"state dialing", "carrier begin"})) << "zero counters add no summary";
  // Attempts 0 to 128 are 129 events, one more than the log holds, so attempt 0 is pushed out and
  // 1 to 128 remain.
  for (uint64_t i = 0; i < 129; ++i) e->event({{"event", std::string("ping")}, {"attempt", i}, {"result", std::string("ok")}});
  auto log = nlohmann::json::parse(e->events());
  ASSERT_EQ(log.size(), 128u);
  EXPECT_EQ(log.front()["attempt"], 1);
  EXPECT_EQ(log.back()["attempt"], 128);
  EXPECT_EQ(e->events(), "[]");

  // Keys come out in ascending order.
  e->event({{"result", std::string("ok")}, {"event", std::string("path_check")}, {"attempt", uint64_t(2)}});
  EXPECT_EQ(e->events(), R"([{"attempt":2,"event":"path_check","result":"ok"}])");

  uint8_t pkt[20] = {0x45};
  ASSERT_EQ(e->flow().offer(pkt), PacketFlow::Offer::queued);
  e->close();
  // finish() returns both summaries even when their counters haven't changed, and leaves the
  // pending events in the log for the events() call below.
  auto fin = nlohmann::json::parse(e->finish());
  ASSERT_EQ(fin.size(), 2u);
  EXPECT_EQ(fin[0]["event"], "routing");
  EXPECT_EQ(fin[0]["vpn_packets"], 0);
  EXPECT_EQ(fin[1]["event"], "traffic");
  EXPECT_EQ(fin[1]["phase"], "summary");
  EXPECT_TRUE(fin[1].contains("ms"));
  // The final state event went to the log, after the dial that the stop ended.
  auto last = nlohmann::json::parse(e->events());
  ASSERT_FALSE(last.empty());
  // This event has no attempt, result or ms, unlike those built by EventLog::state(). It can be
  // last because periodic summaries aren't due again until 60 s after the first drain.
  EXPECT_EQ(last.back().dump(), R"({"event":"state","phase":"stopped"})");
}

// The pause gives take() time to fall asleep before the close. If close() wins the race, take()
// still returns ErrClosed, so the test doesn't depend on the timing.
TEST(Engine, CloseWakesBlockedTaker) {
  auto e = Engine::start(kLaunch, 1, stateDir(), std::nullopt).value;
  ASSERT_TRUE(e);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    e->close();
  });
  EXPECT_EQ(e->flow().take().err, ErrClosed);
  t.join();
  uint8_t pkt[20] = {0x45};
  EXPECT_EQ(e->flow().offer(pkt), PacketFlow::Offer::stopped);
}

}  // namespace
}  // namespace nv::host

namespace nv::host {
namespace {

TEST(EngineEvents, CallbacksFollowTheLogRules) {
  auto e = Engine::start(kLaunch, 1, stateDir(), std::nullopt).value;
  ASSERT_TRUE(e);
  // The engine's own first dial reports itself (attempt 1) and then waits on its connect:
  // take those events first, so that the log below holds only the test's own.
  std::string own;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       own.find(R"("phase":"begin")") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    own += e->events();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(own.find(R"("phase":"begin")"), std::string::npos) << own;
  // The two errors differ in what the log can derive from them: this one holds a system error code
  // and is reported as "refused", while busy carries HTTP status 503 and is reported as
  // "connection".
  Error refused = makeError(std::error_code(ECONNREFUSED, std::generic_category()), "dial tcp");
  Error busy = withStatus(503, makeError("exit server temporarily unavailable"));
  e->onState(core::SupervisorState::dialing, nullptr);
  e->onCarrier(core::Transport::h3, "admitted", "", std::chrono::milliseconds(7), nullptr);
  e->onCarrier(core::Transport::h2, "admitted", "0123456789abcdef01234567", std::chrono::milliseconds(9), nullptr);
  e->onCarrier(core::Transport::h2, "failed", "", std::chrono::milliseconds(3), busy);
  e->onState(core::SupervisorState::backoff, busy);
  e->onState(core::SupervisorState::blocked, refused);
  e->onPathCheck(core::PathVerdict::healthy);
  e->onPing(std::chrono::milliseconds(12), true);
  e->onPing(std::nullopt, false);
  auto log = nlohmann::json::parse(e->events());
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[0]["phase"], "dialing");
  // The engine's own dial was attempt 1 and the dialing state above makes it 2. The later events
  // reuse that number because no other state raises it.
  EXPECT_EQ(log[0]["attempt"], 2) << "each dialing state counts one attempt";
  EXPECT_EQ(log[0]["result"], "ok");
  EXPECT_FALSE(log[1].contains("trace")) << "an empty trace is left out";
  EXPECT_EQ(log[2]["trace"], "0123456789abcdef01234567");
  EXPECT_EQ(log[3]["http_status"], 503);
  EXPECT_EQ(log[3]["result"], "connection");
  // The same busy error gave entry 3 its status, because carrier events include one whenever the
  // error has it. This entry is the backoff state, which leaves it out.
  EXPECT_FALSE(log[4].contains("http_status")) << "only blocked states carry the status";
  EXPECT_EQ(log[5]["result"], "refused");
  EXPECT_FALSE(log[5].contains("can_try_next")) << "a manual engine never says so";
  EXPECT_EQ(log[6].dump(), R"({"attempt":2,"event":"path_check","result":"healthy"})");
  EXPECT_EQ(log[7]["ms"], 12);
  EXPECT_EQ(log[8].dump(), R"({"attempt":2,"event":"ping","result":"unavailable"})");
  e->close();
}

}  // namespace
}  // namespace nv::host
