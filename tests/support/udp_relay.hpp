// A UDP relay on loopback between clients and one server, on its own thread: a rule decides
// for every datagram whether it passes, is dropped or is held back for a while. Tests use it
// to lose, black out or delay the path of a real QUIC connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace nv::testing {

class UdpRelay {
 public:
  enum class Way { toServer, toClient };
  struct Verdict {
    bool drop = false;
    std::chrono::milliseconds delay{0};
  };
  using Rule = std::function<Verdict(Way, std::span<const uint8_t>)>;

  // Listens on the server's address with a port of its own.
  explicit UdpRelay(const boost::asio::ip::udp::endpoint& server);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // "IP:port" for clients to dial.
  std::string address() const;
  // No rule: everything passes at once. The rule runs on the relay's thread.
  void setRule(Rule rule);
  // Drops everything one way (or both) until called again with false.
  void blackout(Way way, bool on);
  uint64_t passed(Way w) const { return passed_[int(w)].load(); }
  uint64_t dropped(Way w) const { return dropped_[int(w)].load(); }

 private:
  struct Client;
  void receiveFront();
  void receiveBack(std::shared_ptr<Client> c);
  void relay(Way way, std::vector<uint8_t> data, std::function<void(const std::vector<uint8_t>&)> send);

  boost::asio::io_context io_;
  boost::asio::ip::udp::endpoint server_;
  std::unique_ptr<boost::asio::ip::udp::socket> front_;
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<Client>> clients_;  // relay thread only
  std::vector<uint8_t> buf_;
  boost::asio::ip::udp::endpoint from_;
  std::mutex mu_;
  Rule rule_;
  std::atomic<bool> black_[2] = {false, false};
  std::atomic<uint64_t> passed_[2] = {0, 0}, dropped_[2] = {0, 0};
  std::thread thread_;
};

}  // namespace nv::testing
