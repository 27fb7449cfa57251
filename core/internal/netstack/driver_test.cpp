// Two drivers joined by their pumps: a promiscuous one that plays the far end of every flow and
// one with an address that dials from it, as the router's remote stack does.
#include "core/internal/netstack/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/internal/netstack/test_pair.hpp"

namespace nv::netstack {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

using namespace std::chrono_literals;

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

class DriverPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx, cancel) = Context::withCancel(Context::background());
    // With no address of its own, this driver relies on promiscuous mode to answer for each
    // destination the tests dial. The near one has an address per family, since a dial needs a
    // local address of the destination's family.
    far = Driver::create(io.get_executor(), 1500, {}, true).value;
    near = Driver::create(io.get_executor(), 1500, {ip("10.1.0.2"), ip("fd01::2")}, false).value;
    ASSERT_TRUE(far && near);
    // One pump per direction. Each coroutine owns both drivers, so they live until the pumps have
    // ended.
    asio::co_spawn(io, link(far, near, ctx), asio::detached);
    asio::co_spawn(io, link(near, far, ctx), asio::detached);
  }
  void TearDown() override {
    cancel();
    far->close();
    near->close();
    // Cancel and close just wake the coroutines. They need this last run to finish and let go of
    // the drivers while the fixture still exists; without `restart`, a context that ran out of
    // work would return at once.
    io.restart();
    io.run_for(20ms);
  }

  // Static and with parameters by value, so the coroutine's frame owns all it uses. The sink
  // injects at once and reports success, so this link neither loses nor reorders packets.
  static asio::awaitable<void> link(std::shared_ptr<Driver> from, std::shared_ptr<Driver> to, ContextPtr ctx) {
    Driver::Sink sink = [to](Packet p) -> asio::awaitable<Error> {
      to->inject(p);
      co_return nullptr;
    };
    // The pump ends with the end-of-stream error when the test is torn down, which is no failure
    // here.
    Error ignored = co_await from->pump(std::move(ctx), std::move(sink));
    (void)ignored;
  }

  // Runs the shared context in slices of 2 ms and tests the condition between them, on the same
  // thread as the coroutines, so the flags need no lock. Reaching the limit gives false, which
  // fails the test instead of hanging it.
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(2ms);
    }
    return true;
  }

  // Declared first and so destroyed last, after the drivers whose timers and executor belong to
  // it.
  asio::io_context io;
  ContextPtr ctx;
  Canceler cancel;
  std::shared_ptr<Driver> far, near;
};

// Stops on an error as well as at the end of the stream, so callers must compare the bytes to
// notice a broken transfer. The caller keeps the connection alive during the await.
asio::awaitable<Bytes> readAll(netconn::Conn* c) {
  Bytes got, buf(7000);
  for (;;) {
    auto r = co_await c->read(buf);
    if (!r || r.value == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + long(r.value));
  }
  co_return got;
}

// Each side sends its own pattern; `farFirst` makes the far side end its sending first while
// the near side's data still flows to it.
class DriverStream : public DriverPair, public ::testing::WithParamInterface<bool> {};

TEST_P(DriverStream, TransfersBothWaysWithHalfClose) {
  const bool farFirst = GetParam();
  // 1,048,576 bytes go to the far side and 700,000 come back. The link queue holds 128 packets of
  // at most 1500 bytes, 192,000 in all, so neither transfer fits into it at once.
  auto a = netstack::testing::pattern(1 << 20, 1), b = netstack::testing::pattern(700'000, 2);
  Bytes gotFar, gotNear;
  bool farDone = false, nearDone = false;
  FlowId seen;
  far->setTcpHandler([&](std::shared_ptr<TcpRequest> req) {
    seen = req->flow();
    auto c = req->accept();
    ASSERT_TRUE(c);
    netconn::ConnPtr conn = c.value;
    // The coroutine outlives the handler call, so it takes its own copy of `conn`. The references
    // lead to the test's locals, which remain valid while `run` below waits for both flags.
    asio::co_spawn(
        io,
        [&, conn]() -> asio::awaitable<void> {
          if (farFirst) {
            Error e = co_await conn->write(b);
            EXPECT_EQ(e, nullptr);
            // Ends the far side's sending alone. The near side sees the end of the stream and then
            // writes its whole pattern, which must still be readable here.
            conn->closeWrite();
            gotFar = co_await readAll(conn.get());
          } else {
            gotFar = co_await readAll(conn.get());
            Error e = co_await conn->write(b);
            EXPECT_EQ(e, nullptr);
            conn->closeWrite();
          }
          farDone = true;
        },
        asio::detached);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ContextPtr bg = Context::background();
        auto c = co_await near->dialTCP(std::move(bg), AddrPort(ip("45.1.2.3"), 80));
        EXPECT_TRUE(c);
        if (!c) co_return;
        netconn::ConnPtr conn = c.value;
        if (farFirst) {
          gotNear = co_await readAll(conn.get());
          Error e = co_await conn->write(a);
          EXPECT_EQ(e, nullptr);
          conn->closeWrite();
        } else {
          Error e = co_await conn->write(a);
          EXPECT_EQ(e, nullptr);
          conn->closeWrite();
          gotNear = co_await readAll(conn.get());
        }
        nearDone = true;
      },
      asio::detached);
  ASSERT_TRUE(run([&] { return farDone && nearDone; }));
  // The flow is told from the far stack's point of view: its local end is the address that was
  // dialed, its remote end the near driver.
  EXPECT_EQ(seen.localAddr, ip("45.1.2.3"));
  EXPECT_EQ(seen.localPort, 80);
  EXPECT_EQ(seen.remoteAddr, ip("10.1.0.2"));
  EXPECT_EQ(gotFar.size(), a.size());
  EXPECT_TRUE(gotFar == a);
  EXPECT_EQ(gotNear.size(), b.size());
  EXPECT_TRUE(gotNear == b);
}

INSTANTIATE_TEST_SUITE_P(Order, DriverStream, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "far_closes_first" : "near_closes_first"; });

TEST_F(DriverPair, RefusedRequestFailsTheDial) {
  // The refusal reaches the near stack as a reset before `connected` was ever set, which the dial
  // reports as refused.
  far->setTcpHandler([](std::shared_ptr<TcpRequest> req) { req->refuse(); });
  Error err;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ContextPtr bg = Context::background();
        // An IPv6 destination, so the dial leaves from fd01::2 and covers the second family.
        auto c = co_await near->dialTCP(std::move(bg), AddrPort(ip("2a0a:1::1"), 443));
        err = c.err;
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(run([&] { return done; }));
  EXPECT_EQ(err, ErrConnectionRefused);
}

TEST_F(DriverPair, DatagramsComeBackOnTheirFlowAndReadsKeepDeadlines) {
  FlowId seen;
  far->setUdpHandler([&](const FlowId& f, netconn::ConnPtr conn) {
    seen = f;
    asio::co_spawn(
        io,
        [conn]() -> asio::awaitable<void> {
          Bytes buf(65535);
          // Echoes one datagram per read. The coroutine holds the connection, and the loop ends
          // with the read error when teardown closes the driver.
          for (;;) {
            auto r = co_await conn->read(buf);
            if (!r) co_return;
            Error e = co_await conn->write(std::span<const uint8_t>(buf.data(), r.value));
            if (e) co_return;
          }
        },
        asio::detached);
  });
  Bytes back;
  Error idle;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = near->dialUDP(AddrPort(ip("45.1.2.3"), 5000));
        EXPECT_TRUE(c);
        if (!c) co_return;
        // Fragmented on the way out and back.
        auto d = netstack::testing::pattern(6000, 3);
        // With 8 bytes of UDP header, 6008 bytes have to cross a 1500-byte link. A fragment
        // carries at most 1480 of them, so at least five are needed each way.
        Error e = co_await c.value->write(d);
        EXPECT_EQ(e, nullptr);
        Bytes buf(65535);
        // A single read must return the whole datagram, which shows that the fragments were put
        // together again.
        auto r = co_await c.value->read(buf);
        if (r) back.assign(buf.begin(), buf.begin() + long(r.value));
        EXPECT_TRUE(back == d);
        // The far side answers once per datagram, so nothing more arrives and the second read can
        // end by its deadline alone.
        c.value->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
        auto r2 = co_await c.value->read(buf);
        idle = r2.err;
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(run([&] { return done; }));
  EXPECT_EQ(back.size(), 6000u);
  EXPECT_EQ(seen.localPort, 5000);
  EXPECT_EQ(idle, ErrDeadlineExceeded);
}

TEST_F(DriverPair, CloseEndsWaitingReadsAndThePump) {
  netconn::ConnPtr held;
  // Kept outside the handler: dropping the last pointer would close the far end, and the near read
  // could end for that reason instead of the driver's close.
  far->setTcpHandler([&](std::shared_ptr<TcpRequest> req) { held = req->accept().value; });
  Error readErr;
  bool done = false, dialed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ContextPtr bg = Context::background();
        auto c = co_await near->dialTCP(std::move(bg), AddrPort(ip("45.1.2.3"), 80));
        EXPECT_TRUE(c) << errorText(c.err);
        if (!c) co_return;
        netconn::ConnPtr conn = c.value;
        dialed = true;
        Bytes buf(100);
        auto r = co_await conn->read(buf);
        readErr = r.err;
        done = true;
      },
      asio::detached);
  // `dialed` is set right before the read and all runs on one thread, so by the time this returns
  // the near coroutine is suspended in its read.
  ASSERT_TRUE(run([&] { return held != nullptr && dialed; }));
  near->close();
  ASSERT_TRUE(run([&] { return done; }));
  // The driver's close marks the connection closed and wakes the read, which checks that flag
  // before anything else.
  EXPECT_EQ(readErr, ErrClosed);
}

}  // namespace
}  // namespace nv::netstack
