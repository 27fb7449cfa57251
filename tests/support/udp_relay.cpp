/*
 * Forwards UDP datagrams between clients and one server, dropping or delaying them per direction.
 * Clients send to front_, and each sender's endpoint gets its own socket connected to the server,
 * so a reply's socket tells which client it is for. Both directions pass through relay, which
 * decides and counts. Socket handlers and clients_ stay on the relay's single thread once it runs,
 * while the rule is shared with callers under mu_.
 */
#include "tests/support/udp_relay.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nv::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// One client of the relay: its own socket towards the server, so that replies find it.
struct UdpRelay::Client {
  // 65536 bytes is more than any UDP payload, so no datagram is cut short.
  explicit Client(asio::io_context& io) : back(io), buf(65536) {}
  udp::endpoint peer;
  udp::socket back;
  std::vector<uint8_t> buf;
};

UdpRelay::UdpRelay(const udp::endpoint& server) : server_(server), buf_(65536) {
  // Binding to the server's own address gives the same address family; port 0 lets the system
  // choose, and address() reports the result.
  front_ = std::make_unique<udp::socket>(io_, udp::endpoint(server.address(), 0));
  receiveFront();
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

UdpRelay::~UdpRelay() {
  // Closing is posted so that sockets are touched only on the thread that uses them. The stop is
  // needed because the work guard would otherwise keep run() from returning, and join would hang.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    front_->close(ec);
    for (auto& [ep, c] : clients_) c->back.close(ec);
    io_.stop();
  });
  thread_.join();
}

std::string UdpRelay::address() const {
  auto e = front_->local_endpoint();
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

void UdpRelay::setRule(Rule rule) {
  std::lock_guard lk(mu_);
  rule_ = std::move(rule);
}

void UdpRelay::blackout(Way way, bool on) { black_[int(way)] = on; }

void UdpRelay::relay(Way way, std::vector<uint8_t> data, std::function<void(const std::vector<uint8_t>&)> send) {
  Verdict v;
  // A blackout comes before the rule, which therefore does not see these datagrams.
  if (black_[int(way)]) {
    v.drop = true;
  } else {
    std::lock_guard lk(mu_);
    if (rule_) v = rule_(way, data);
  }
  if (v.drop) {
    ++dropped_[int(way)];
    return;
  }
  // Counted when the verdict is reached, so a delayed datagram counts before it is sent.
  ++passed_[int(way)];
  if (v.delay.count() == 0) {
    send(data);
    return;
  }
  // The handler holds the timer, whose destruction would cancel the wait. Delays reorder traffic:
  // a datagram held for 50 ms is overtaken by one without delay arriving 10 ms later.
  auto t = std::make_shared<asio::steady_timer>(io_, v.delay);
  t->async_wait([t, data = std::move(data), send = std::move(send)](const boost::system::error_code& ec) {
    if (!ec) send(data);
  });
}

void UdpRelay::receiveFront() {
  front_->async_receive_from(asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, size_t n) {
    if (ec == asio::error::operation_aborted || !front_->is_open()) return;
    if (!ec) {
      auto& c = clients_[from_];
      if (!c) {
        c = std::make_shared<Client>(io_);
        c->peer = from_;
        boost::system::error_code e;
        c->back.open(server_.protocol(), e);
        if (!e) c->back.connect(server_, e);
        receiveBack(c);
      }
      std::weak_ptr<Client> weak = c;
      // A copy is needed because the next receive overwrites buf_ before a delayed send runs.
      relay(Way::toServer, std::vector<uint8_t>(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)),
            [weak](const std::vector<uint8_t>& d) {
              if (auto c = weak.lock()) {
                boost::system::error_code e;
                c->back.send(asio::buffer(d), 0, e);
              }
            });
    }
    receiveFront();
  });
}

void UdpRelay::receiveBack(std::shared_ptr<Client> c) {
  // Capturing c keeps its socket and buffer alive while the receive is pending.
  c->back.async_receive(asio::buffer(c->buf), [this, c](const boost::system::error_code& ec, size_t n) {
    if (ec == asio::error::operation_aborted || !c->back.is_open()) return;
    if (!ec) {
      // Replies leave through front_, so the client sees them come from the address it sent to.
      relay(Way::toClient, std::vector<uint8_t>(c->buf.begin(), c->buf.begin() + static_cast<std::ptrdiff_t>(n)),
            [this, peer = c->peer](const std::vector<uint8_t>& d) {
              boost::system::error_code e;
              if (front_->is_open()) front_->send_to(asio::buffer(d), peer, 0, e);
            });
    }
    // An unreachable server reports itself on the connected socket: keep listening.
    receiveBack(c);
  });
}

}  // namespace nv::testing
