// A CONNECT-IP exit server over HTTP/3 for tests: ngtcp2 with BoringSSL on 127.0.0.1, on its
// own thread, with a scriptable way of misbehaving. It records what each client sent and
// reflects every IP packet back to its sender (source and destination swapped).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base/ip.hpp"
#include "core/net/h3frame.hpp"
#include "core/net/quic.hpp"
#include "core/net/quic_retry.hpp"
#include "tests/exitserver_h3/pki.hpp"

namespace nv::testing::h3 {

enum class ExitMode {
  normal,
  noExtendedConnect,  // SETTINGS without SETTINGS_ENABLE_CONNECT_PROTOCOL
  noSettings,         // never opens its control stream
  status403,
  capsuleFalse,       // 200 with Capsule-Protocol: ?0
  noCapsuleHeader,    // 200 without Capsule-Protocol
  silence,            // drops every packet: the handshake never completes
};

struct ExitScript {
  ExitMode mode = ExitMode::normal;
  std::vector<IPAddr> assign;  // ADDRESS_ASSIGN and the routes follow from these
  // When set, sent instead of the assignment and routes above (raw capsules).
  std::optional<std::vector<std::vector<uint8_t>>> initialCapsules;
  // Sent once the client's first datagram has arrived (to end a live session).
  std::vector<std::vector<uint8_t>> laterCapsules;
  // v2 lease answer headers when the client asks for one.
  std::string leaseAddress, leaseGateway;
  // Reflected IPv4 echo requests (the gateway probe) become replies sent after this delay.
  std::chrono::milliseconds echoDelay{0};
  // Hostile answers, once the request is answered: bytes appended to the control stream; one
  // raw HTTP datagram; a single DATA frame of this length on the request stream, written as
  // fast as flow control lets it go.
  std::vector<uint8_t> controlAfterAnswer;
  std::optional<std::vector<uint8_t>> datagramAfterAnswer;
  uint64_t floodBody = 0;
};

struct SeenRequest {
  net::h3::Settings clientSettings;
  std::optional<net::QuicPeerParams> clientParams;
  std::vector<std::pair<std::string, std::string>> headers;  // pseudo-headers included, in order
  std::string serverName;
  bool echAccepted = false;
};

struct ExitServerOptions {
  std::string alpn = "h3";
  bool ech = false;
  std::vector<std::string> names = {"exit.test"};
  // Where it listens: another address only inside a network namespace the test made.
  std::string host = "127.0.0.1";
  // Forwarding mode: every packet from a session goes here instead of back to its sender;
  // inject() sends packets into the latest session.
  // The bytes last only for the call.
  std::function<void(std::span<const uint8_t>)> forward;
  // Answers a client's first Initial with a Retry and accepts only the Initial that brings
  // the token back.
  bool retry = false;
};

class ExitServerH3 {
 public:
  explicit ExitServerH3(ExitServerOptions opts = {});
  ~ExitServerH3();

  uint16_t port() const { return port_; }
  std::string dialAddress() const { return opts_.host + ":" + std::to_string(port_); }
  const InMemoryPKI& pki() const { return pki_; }
  std::vector<uint8_t> echConfigList() const { return ech_ ? ech_->configList : std::vector<uint8_t>{}; }

  void setScript(ExitScript s);
  // Every completed handshake adds one entry; the CONNECT request fills its headers.
  std::vector<SeenRequest> seen();
  int requests();
  uint64_t reflected() const { return reflected_.load(); }
  // IPv4 echo requests answered (reflect mode).
  uint64_t echoes() const { return echoes_.load(); }
  // Application error codes of the CONNECTION_CLOSE frames clients sent, in order.
  std::vector<uint64_t> peerCloseCodes();
  // Body bytes a flood has handed to QUIC so far.
  uint64_t flooded() const { return flooded_.load(); }
  // Retry mode: Retry packets sent, and connections accepted on a valid token.
  int retriesSent() const { return retriesSent_.load(); }
  int tokensAccepted() const { return tokensAccepted_.load(); }
  // Waits (bounded by a generous real-time cap) until no connection is open.
  bool waitIdle();
  // Forwarding mode: a packet for the client of the latest answered session (dropped when none).
  void inject(std::vector<uint8_t> packet);
  // The same for several packets, handed over at once.
  void inject(std::vector<std::vector<uint8_t>> packets);

  struct Conn;

 private:
  void startReceive();
  void onPacket(std::span<const uint8_t> p, const boost::asio::ip::udp::endpoint& from);

  ExitServerOptions opts_;
  InMemoryPKI pki_;
  std::shared_ptr<TestECH> ech_;
  ssl_ctx_st* ctx_ = nullptr;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::udp::socket> sock_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<Conn>> conns_;
  std::vector<uint8_t> rxbuf_;
  boost::asio::ip::udp::endpoint from_;

  std::mutex mu_;
  std::condition_variable cv_;
  ExitScript script_;
  std::vector<SeenRequest> seen_;
  int requests_ = 0;
  int open_ = 0;
  std::atomic<uint64_t> reflected_{0}, echoes_{0}, flooded_{0};
  std::vector<uint64_t> peerCloses_;
  std::weak_ptr<Conn> forwardTo_;  // io thread only
  std::unique_ptr<net::QuicRetryGuard> retry_;
  std::atomic<int> retriesSent_{0}, tokensAccepted_{0};
  friend struct Conn;
};

// Swaps an IP packet's source and destination in place (checksums stay valid); an IPv4 echo
// request becomes its reply (true).
bool reflectPacket(std::vector<uint8_t>& p);
bool reflectPacket(std::span<uint8_t> p);

}  // namespace nv::testing::h3
