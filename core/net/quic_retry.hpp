// Address validation by Retry, for a QUIC server only (the test exit server).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/net/quic.hpp"

namespace nv::net {

// Address validation by Retry on a server (RFC 9000 section 8.1.2). The token is sealed with
// a random key of this object, bound to the client's address and port, and carries both
// connection IDs and the time it was made; it is good for `lifetime`.
class QuicRetryGuard {
 public:
  explicit QuicRetryGuard(std::chrono::nanoseconds lifetime = std::chrono::seconds(10));
  ~QuicRetryGuard();
  QuicRetryGuard(const QuicRetryGuard&) = delete;
  QuicRetryGuard& operator=(const QuicRetryGuard&) = delete;

  enum class Verdict { retry, accept, drop };
  struct Decision {
    Verdict verdict = Verdict::drop;
    std::vector<uint8_t> retryPacket;  // retry: to be sent to the client
    QuicRetryProof proof;              // accept: for QuicConnection::accept
  };
  // A client's packet for a connection the server does not have yet: an Initial without a
  // token is answered with a Retry, one with a valid token is accepted, anything else dropped.
  Decision inspect(std::span<const uint8_t> packet, const boost::asio::ip::udp::endpoint& from) const;

 private:
  std::vector<uint8_t> seal(const std::vector<uint8_t>& plain, const boost::asio::ip::udp::endpoint& from) const;
  std::optional<std::vector<uint8_t>> open(std::span<const uint8_t> token, const boost::asio::ip::udp::endpoint& from) const;

  std::chrono::nanoseconds lifetime_;
  void* key_ = nullptr;  // EVP_AEAD_CTX
};

}  // namespace nv::net
