/*
 * Runs IPv4 peers for tests, each with one thread that accepts connections and polls a stop flag
 * every 20 ms. SilentServer merely keeps what it accepts, while DelayProxy gives each connection a
 * relay thread that waits, connects to the target and copies bytes both ways. The descriptor lists
 * are shared between threads under mu_. Destructors set the flag, join the threads and only then
 * close the connections, so no thread works on a closed descriptor.
 */
#include "tests/selection/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace nv::testing {
namespace {

// sin_port stays 0, so the kernel picks a free port at bind; getsockname then reads it back for
// the caller.
int listenOn(const std::string& host, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + host);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Waits for a connection; -1 once stop is set (checked every 20 ms).
int acceptOne(int fd, const std::atomic<bool>& stop) {
  // The short poll lets the thread see stop without a connection arriving; a blocking accept could
  // hold up the join forever.
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) == 1) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
    }
  }
  return -1;
}

}  // namespace

SilentServer::SilentServer(const std::string& host) {
  fd_ = listenOn(host, port_);
  thread_ = std::thread([this] {
    for (;;) {
      int c = acceptOne(fd_, stop_);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      // Counted after the descriptor is stored, so a test that sees the count knows that the
      // connection is held.
      accepted_.fetch_add(1);
    }
  });
}

SilentServer::~SilentServer() {
  stop_.store(true);
  thread_.join();
  // No lock is needed: the one thread that adds to conns_ has been joined.
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

DelayProxy::DelayProxy(std::string target, std::chrono::milliseconds delay, const std::string& host)
    : target_(std::move(target)), delay_(delay) {
  fd_ = listenOn(host, port_);
  thread_ = std::thread([this] {
    for (;;) {
      int c = acceptOne(fd_, stop_);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      relays_.emplace_back([this, c] { relay(c); });
    }
  });
}

DelayProxy::~DelayProxy() {
  stop_.store(true);
  // The accepting thread ends first, so relays_ cannot grow while it is walked below.
  thread_.join();
  {
    // The shutdown wakes relays blocked on a socket. The lock is released before the joins,
    // because a relay may still need it to store its upstream socket.
    std::lock_guard lk(mu_);
    for (int f : fds_) ::shutdown(f, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
  for (int f : fds_) ::close(f);
  ::close(fd_);
}

void DelayProxy::relay(int client) {
  // Sleeps in steps of 5 ms so that a long delay does not hold up the destructor.
  auto until = std::chrono::steady_clock::now() + delay_;
  while (!stop_.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (stop_.load()) return;
  size_t colon = target_.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(target_.substr(colon + 1))));
  ::inet_pton(AF_INET, target_.substr(0, colon).c_str(), &a.sin_addr);
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard lk(mu_);
    // Stored before connect, so the destructor can shut this socket down and later close it.
    fds_.push_back(up);
  }
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  char buf[16384];
  pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
  while (!stop_.load()) {
    if (::poll(p, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors count as readable: the read then returns 0 or less and ends the relay.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // MSG_NOSIGNAL: a side that already closed must end the relay, not the test process.
      if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(up, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace nv::testing
