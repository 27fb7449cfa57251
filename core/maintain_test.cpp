/*
 * Runs MaintainWith on the supervisor rig's fakes and a scaled clock, with a scripted connect in
 * place of the network. A test sets the recovery options and the script, starts the coroutine,
 * then runs the loop until a state, a dial or a clock request appears. The rig logs transports and
 * states for the checks afterwards.
 */
#include "core/maintain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/base/errors.hpp"
#include "core/supervise_test_rig.hpp"

namespace nv::core {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Maintain over the same fakes: the connect of each attempt is scripted.
struct MaintainRig : Rig {
  std::vector<TransportChoice> transports;
  std::function<Result<std::shared_ptr<Endpoint>>(Options&)> connectScript;
  RecoveryOptions recovery;
  Options options;

  MaintainRig() {
    // Health ticks drive these cases: a slower clock leaves room on a loaded machine.
    clock = std::make_shared<ScaledClock>(20);
    policy.clock = clock;
    recovery.clock = clock;
    // Both lists grow together, so the last error belongs to the last state.
    recovery.OnState = [this](SupervisorState s, const Error& e) {
      states.push_back(stateWord(s));
      stateErrors.push_back(e);
    };
    options.Transport = TransportChoice::h3h2;
    options.Assigned = {ip("10.1.2.3")};
    options.DialAddress = "192.0.2.10:443";
  }
  // The count rises before the script runs, so a script sees 1 on the first attempt. Both closures
  // point to the rig, which must outlive the run.
  void startMaintain() {
    ConnectFunc connect = [this](ContextPtr, Options o) -> asio::awaitable<Result<std::shared_ptr<Session>>> {
      transports.push_back(o.Transport);
      ++dials;
      co_return connectScript(o);
    };
    asio::co_spawn(
        io,
        [this, connect]() -> asio::awaitable<void> {
          result = co_await MaintainWith(ctx, device, options, recovery, connect);
        },
        asio::detached);
  }
};

// The first wait requested from the clock is the startup window. Zero, negative and oversized
// values give 30s, while 1ms and 5s are kept. Each case needs a fresh rig because only that first
// request is checked.
TEST(Maintain, StartupWindowIsBounded) {
  struct Case {
    std::chrono::milliseconds given;
    Clock::Duration want;
  } cases[] = {{0ms, 30s}, {-5ms, 30s}, {31s, 30s}, {1ms, 1ms}, {5s, 5s}};
  for (auto& c : cases) {
    MaintainRig r;
    r.recovery.AutoStart = true;
    r.recovery.AutoTimeout = c.given;
    r.connectScript = [](Options&) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
    r.startMaintain();
    ASSERT_TRUE(r.runUntil([&] { return !r.clock->requested().empty(); }));
    EXPECT_EQ(r.clock->requested().front(), c.want) << c.given.count();
    r.stop();
  }
}

TEST(Maintain, RefreshFailureBlocksAsPolicy) {
  MaintainRig r;
  r.recovery.Refresh = [](const Options&) -> Result<Options> { return makeError("profile"); };
  r.connectScript = [](Options&) { return Result<std::shared_ptr<Endpoint>>(ErrRefused); };
  r.startMaintain();
  ASSERT_TRUE(r.runUntil([&] { return r.count("blocked") == 1; }));
  EXPECT_EQ(r.dials, 0) << "the refresh fails the dial before any connect";
  EXPECT_TRUE(is(r.stateErrors.back(), ErrPolicy));
  EXPECT_NE(errorText(r.stateErrors.back()).find("profile refresh failed"), std::string::npos);
  r.stop();
}

// Follows three dials: both transports, HTTP/2 alone after the silent session, then both again.
// The startup window must survive the first failure.
TEST(Maintain, SilentHttp3FallsBackToHttp2OnceThenTriesBothAgain) {
  MaintainRig r;
  r.recovery.AutoStart = true;
  r.recovery.AutoTimeout = 30s;
  std::vector<std::string> carriers;
  r.options.OnCarrier = [&](Transport t, const std::string& phase, const std::string&, std::chrono::milliseconds,
                            const Error&) { carriers.push_back(std::string(transportWord(t)) + " " + phase); };
  r.connectScript = [&](Options& o) -> Result<std::shared_ptr<Endpoint>> {
    // First HTTP/3 connects but carries nothing; then HTTP/2 works.
    bool h3 = r.dials == 1;
    // The script has to call OnConnect itself, since that is how Maintain learns which transport
    // the attempt used.
    if (o.OnConnect) o.OnConnect(h3 ? Transport::h3 : Transport::h2, std::chrono::milliseconds(5));
    return Result<std::shared_ptr<Endpoint>>(r.session(!h3, !h3));
  };
  r.startMaintain();
  ASSERT_TRUE(r.runUntil([&] { return r.count("online") == 1; }, 10000ms));
  ASSERT_EQ(r.transports.size(), 2u);
  EXPECT_EQ(r.transports[0], TransportChoice::h3h2);
  EXPECT_EQ(r.transports[1], TransportChoice::h2) << "the dial after a silent HTTP/3 session uses HTTP/2";
  // Exactly one entry shows that the fallback was reported once and that the working HTTP/2
  // session added nothing.
  EXPECT_EQ(carriers, std::vector<std::string>{"h3 fallback"});
  EXPECT_EQ(r.count("blocked"), 0) << "retried inside the startup window";
  r.sessions[1]->Close();  // the HTTP/2 session ends later
  ASSERT_TRUE(r.runUntil([&] { return r.dials >= 3; }, 10000ms));
  EXPECT_EQ(r.transports[2], TransportChoice::h3h2) << "and the next dial tries both again";
  r.stop();
}

}  // namespace
}  // namespace nv::core
