// A scriptable HTTPS server on loopback standing in for the account portal and the
// subscription server: HTTP/1.1 over TLS with a test certificate, replies queued per method
// and path, and a log of every request it read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace nv::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct PortalReply {
  int status = 200;
  Headers headers;          // "Content-Type" included only when given
  std::string body;
  std::chrono::milliseconds delay{0};
  bool dropConnection = false;  // close the connection instead of answering
  // Announce this length but send only the body, then close (a short body).
  std::optional<size_t> announcedLength;
  // Send the body one byte at a time with this pause before each byte.
  std::chrono::milliseconds trickle{0};
};

struct PortalRequest {
  std::string method, target;
  Headers headers;
  std::string body;
  std::string header(const std::string& name) const;
};

class FakePortal {
 public:
  // Listens on the given address of the calling thread's network namespace.
  explicit FakePortal(const TestPKI& pki, const std::string& address = "127.0.0.1");
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  uint16_t port() const;
  // "https://portal.test:<port>"; dial 127.0.0.1:<port> to reach it.
  std::string origin() const;
  // Replies for "METHOD /path", taken in order; the last one repeats.
  void script(const std::string& method, const std::string& path, std::vector<PortalReply> replies);
  std::vector<PortalRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A JSON reply.
PortalReply json(int status, const std::string& body, Headers extra = {});

}  // namespace nv::testing
