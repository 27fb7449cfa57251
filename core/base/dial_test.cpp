/*
 * Runs the dialer against real loopback sockets, one port that listens and one that is bound but
 * refuses. The first test follows a dial that fails over to the second address and reads the
 * options back from the kernel. The second checks which step, error and address are reported when
 * no address works. Both count the control's calls to see how many addresses were tried.
 */
#include "core/base/dial.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/support/run.hpp"

namespace nv {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Starts at -1, so a getsockopt that fails gives a value no check here expects.
int option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

// A listening port and a bound port nobody listens on (its connects are refused).
struct Ports {
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. Nothing calls
  // accept: the kernel completes the handshake from the listen backlog, which is enough for a
  // connect to succeed.
  explicit Ports(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), closed(io) {
    closed.open(tcp::v4());
    // Staying bound keeps the port from being handed to another listener during the test.
    closed.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  tcp::endpoint open() const { return acceptor.local_endpoint(); }
  tcp::endpoint refused() const { return closed.local_endpoint(); }
  static std::string text(const tcp::endpoint& ep) { return "127.0.0.1:" + std::to_string(ep.port()); }
  tcp::acceptor acceptor;
  tcp::socket closed;
};

TEST(ConnectTCP, MovesOnToTheNextAddressAndPreparesTheSocketBeforeTheConnect) {
  struct Case {
    const char* name;
    std::chrono::seconds keepAlive;
    bool noDelay;
  };
  for (const Case& c : {Case{"keep-alive and no delay", 30s, true}, Case{"neither", 0s, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Ports ports(io);
    std::vector<std::pair<std::string, std::string>> controlled;
    // Filled from inside the control, because by the time the dial returns the option has been set
    // and the order can no longer be seen.
    std::vector<int> keepAliveAtControl;
    TCPDialOptions o{5s, c.keepAlive, c.noDelay, [&](std::string_view network, std::string_view address, int fd) {
                       controlled.emplace_back(network, address);
                       keepAliveAtControl.push_back(option(fd, SOL_SOCKET, SO_KEEPALIVE));
                       return Error();
                     }};
    // The refusing address comes first, so success needs the second one and the control must have
    // run twice.
    auto r = testing::runAwaitable(io, connectTCP(nullptr, {ports.refused(), ports.open()}, o));
    ASSERT_TRUE(r.socket) << errorText(r.failure.err);
    EXPECT_EQ(r.socket->remote_endpoint(), ports.open());
    const std::vector<std::pair<std::string, std::string>> want{{"tcp", Ports::text(ports.refused())},
                                                                 {"tcp", Ports::text(ports.open())}};
    EXPECT_EQ(controlled, want);
    // The control sees the socket before any option is set.
    EXPECT_EQ(keepAliveAtControl, std::vector<int>(2, 0));
    int fd = r.socket->native_handle();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepAlive.count() ? 1 : 0);
    if (c.keepAlive.count()) {
      // The one period of 30 s serves as both the idle time and the probe interval.
      EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
      EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    }
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), c.noDelay ? 1 : 0);
  }
}

TEST(ConnectTCP, ReportsWhereTheLastAddressStopped) {
  using Step = TCPDialFailure::Step;
  const Error refusal = makeError("no interface");
  struct Case {
    const char* name;
    bool refuseControl;
    bool cancelled;
    Step step;
    // The failing address is remotes[controls - 1]: index 1 when both were tried, index 0 when the
    // dial stopped at the first.
    size_t controls;  // addresses tried
  };
  const Case cases[] = {
      {"refused connects", false, false, Step::connect, 2},
      {"control refusals", true, false, Step::control, 2},
      {"an ended context stops at the first address", false, true, Step::ended, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Ports ports(io);
    auto [ctx, cancel] = Context::withCancel(nullptr);
    // Cancelled before the dial starts, yet the control still runs once: connectOne looks at the
    // context only after the connect attempt.
    if (c.cancelled) cancel();
    size_t controls = 0;
    TCPDialOptions o{5s, 0s, false, [&](std::string_view, std::string_view, int) {
                       ++controls;
                       return c.refuseControl ? refusal : Error();
                     }};
    // Connects to the refused port are refused; the open one comes first for the control case.
    std::vector<tcp::endpoint> remotes = c.refuseControl ? std::vector{ports.open(), ports.refused()}
                                                         : std::vector{ports.refused(), ports.refused()};
    // In the control case the listening port comes first: if a refusal did not stop the attempt
    // before its connect, the dial would return a socket and fail the check below.
    auto r = testing::runAwaitable(io, connectTCP(ctx, remotes, o));
    ASSERT_FALSE(r.socket);
    EXPECT_EQ(r.failure.step, c.step);
    EXPECT_EQ(controls, c.controls);
    EXPECT_EQ(r.failure.remote, remotes[c.controls - 1]);
    switch (c.step) {
      case Step::connect:
        EXPECT_EQ(r.failure.code, std::error_code(ECONNREFUSED, std::system_category()));
        // Compared by text, since makeError builds a new node on each call and two such errors are
        // different pointers.
        EXPECT_EQ(errorText(r.failure.err), errorText(makeError(r.failure.code, "connect")));
        break;
      case Step::control:
        // The very same error object must come back, not a wrapped copy.
        EXPECT_EQ(r.failure.err, refusal);
        break;
      default:
        // Only the ended case gets here. The cancel gave no cause, and the dialer reports the
        // context's err().
        EXPECT_EQ(r.failure.err, ErrCanceled);
    }
  }
}

}  // namespace
}  // namespace nv
