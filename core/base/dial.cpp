/*
 * Dials a list of TCP addresses in order and returns the first connected socket, or the failure of
 * the last address tried. Each attempt makes a raw descriptor, shows it to the caller's control,
 * sets keep-alive, and only then hands it to an asio socket for the connect. A watchdog closes
 * that socket to break off a connect, so the result is read in a fixed order: context, time-out,
 * then connect error.
 */
#include "core/base/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/ip.hpp"
#include "core/base/watchdog.hpp"

namespace nv {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

std::string addressText(const tcp::endpoint& ep) {
  auto a = ep.address();
  IPAddr ip = a.is_v4() ? IPAddr::v4(a.to_v4().to_bytes()) : IPAddr::v6(a.to_v6().to_bytes());
  return AddrPort(ip, ep.port()).str();
}

TCPDialFailure failed(TCPDialFailure::Step step, const tcp::endpoint& remote, Error err, std::error_code code = {}) {
  return TCPDialFailure{step, std::move(err), code, remote};
}

void keepAlive(int fd, std::chrono::nanoseconds period) {
  int on = 1;
  // Rounded down to whole seconds but at least 1: 1500 ms gives 1, and so does 500 ms.
  int secs = int(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One address: the socket, its control and options, and the connect under the watchdog.
asio::awaitable<TCPDial> connectOne(const ContextPtr& ctx, const tcp::endpoint& remote, const TCPDialOptions& o) {
  using Step = TCPDialFailure::Step;
  auto ex = co_await asio::this_coro::executor;
  const bool v4 = remote.address().is_v4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::error_code code(errno, std::system_category());
    co_return TCPDial{nullptr, failed(Step::socket, remote, makeError(code, "socket"), code)};
  }
  // Until the asio socket takes the descriptor over, nothing else owns it, so a refusal has to
  // close it by hand.
  if (o.control) {
    if (Error err = o.control("tcp", addressText(remote), fd)) {
      ::close(fd);
      co_return TCPDial{nullptr, failed(Step::control, remote, std::move(err))};
    }
  }
  if (o.keepAlive.count() > 0) keepAlive(fd, o.keepAlive);
  auto sock = std::make_unique<tcp::socket>(ex, v4 ? tcp::v4() : tcp::v6(), fd);

  // Closing the socket makes the pending async_connect complete with an error. The watchdog is
  // declared after sock and so goes away first, which keeps the raw pointer valid for as long as
  // it exists.
  Watchdog wd(ex, ctx, o.timeout, [s = sock.get()] {
    boost::system::error_code ignored;
    s->close(ignored);
  });
  auto [ec] = co_await sock->async_connect(remote, asio::as_tuple(asio::use_awaitable));
  bool timedOut = wd.timedOut();
  wd.disarm();
  // Tested before ec, because a connect broken off by the close reports only an aborted operation.
  // A connect that succeeded is dropped too if the context has ended by now.
  if (ctx && ctx->err()) co_return TCPDial{nullptr, failed(Step::ended, remote, ctx->err())};
  if (timedOut) co_return TCPDial{nullptr, failed(Step::timeout, remote, nullptr)};
  if (ec) {
    std::error_code code(ec.value(), std::system_category());
    co_return TCPDial{nullptr, failed(Step::connect, remote, makeError(code, "connect"), code)};
  }
  if (o.noDelay) {
    boost::system::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
  }
  co_return TCPDial{std::move(sock), {}};
}

}  // namespace

asio::awaitable<TCPDial> connectTCP(ContextPtr ctx, std::vector<tcp::endpoint> remotes, TCPDialOptions options) {
  // With no remotes this is returned as it is: no socket, step connect and a null error.
  TCPDial last;
  for (const auto& remote : remotes) {
    // Each address gets a new descriptor, another control call and the full time-out, so three
    // silent addresses can take three time-outs.
    last = co_await connectOne(ctx, remote, options);
    if (last.socket || last.failure.step == TCPDialFailure::Step::ended) break;
  }
  co_return last;
}

}  // namespace nv
