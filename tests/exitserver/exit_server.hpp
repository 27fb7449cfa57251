// A test exit server on loopback: TLS 1.3 with a CA made at start, optional ECH keys, an
// HTTP/2 server answering the stream tunnel's POST as scripted, and a reflector that sends
// every packet back to its sender. It runs its own thread; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nv::testing::h2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How the server answers the next requests.
struct ExitScript {
  int status = 200;
  bool contentType = true;  // "content-type: application/octet-stream"
  HeaderList headers;       // added as given
  // Leased pair: adds "x-neravel-version: 2" and the address and gateway headers.
  std::optional<std::pair<std::string, std::string>> lease;
  std::chrono::milliseconds headerDelay{0};
  bool answer = true;               // false: never send response headers
  bool silentAfterHeaders = false;  // stop reading and writing once the headers are out
  std::vector<uint8_t> body;        // raw bytes sent first in the response body
  bool endAfterBody = false;        // end the response after `body`
  bool reflect = true;              // send each request packet back, addressed to its sender
};

struct ExitServerOptions {
  bool http2 = true;  // false: the server only offers http/1.1 in ALPN
  bool ech = false;
  std::vector<std::string> names{"exit.test", "public.test", "127.0.0.1"};
  std::string echPublicName = "public.test";
  int32_t window = 4 << 20;  // the flow-control window offered for request bodies
  // Where it listens: another address only inside a network namespace the test made.
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port; else this one (to share it with an HTTP/3 server)
  // Forwarding mode: every packet from a session goes here instead of back to its sender
  // (and is not kept in SeenRequest::packets); inject() sends packets into the latest session.
  // The bytes last only for the call.
  std::function<void(std::span<const uint8_t>)> forward;
};

// What the server saw of one request.
struct SeenRequest {
  std::string method, path, authority;
  HeaderList headers;
  bool echAccepted = false;
  std::string trace;  // exporter value with the session-trace label, as hexadecimal
  std::vector<std::vector<uint8_t>> packets;
};

class ExitServer {
 public:
  explicit ExitServer(ExitServerOptions options = {});
  ~ExitServer();
  ExitServer(const ExitServer&) = delete;
  ExitServer& operator=(const ExitServer&) = delete;

  uint16_t port() const;
  std::string origin(const std::string& host = "exit.test") const;  // "https://exit.test:<port>"
  std::string address() const;                                      // "<host>:<port>"
  std::string caPEM() const;
  std::vector<uint8_t> echConfigList() const;

  void setScript(ExitScript script);
  std::vector<SeenRequest> seen() const;
  size_t connections() const;
  // Forwarding mode: a packet for the client of the latest answered session (dropped when none).
  void inject(std::vector<uint8_t> packet);
  // The same for several packets, handed over at once.
  void inject(std::vector<std::vector<uint8_t>> packets);

  // The PEM of a CA that signed nothing the server uses.
  static std::string unrelatedCA();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::testing::h2
