// TLS 1.3 client connections over TCP: custom or system roots, ALPN, encrypted client hello
// and keying-material export; and the TCP dial by host name over the engine's dialer. BoringSSL stays
// behind this header: callers see only bytes, errors and the handshake's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/context.hpp"
#include "core/base/dial.hpp"
#include "core/base/error.hpp"
#include "core/base/errors.hpp"

namespace nv::net {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using SocketPtr = std::unique_ptr<tcp::socket>;

// Errors that callers classify by identity anywhere in a chain of causes (with ErrCertificate
// and ErrECHRejected of the engine's list).
inline const Error ErrEOF = makeError("EOF");
inline const Error ErrUnexpectedEOF = makeError("unexpected EOF");
inline const Error ErrShortWrite = makeError("short write");

inline constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// The engine's dialer (core/base/dial.hpp) with TCP_NODELAY; the time-out is for each address.
struct Dialer {
  std::chrono::nanoseconds timeout = 15s;
  std::chrono::nanoseconds keepAlive = 30s;  // 0: off
  SocketControl control;
};

// (context, network, "host:port") to a connected socket; the network is "tcp".
using DialContextFunc =
    std::function<boost::asio::awaitable<Result<SocketPtr>>(ContextPtr, std::string, std::string)>;

// Resolves the host when it is not a literal and connects to the first address that answers.
boost::asio::awaitable<Result<SocketPtr>> dialTCP(ContextPtr ctx, Dialer dialer, std::string address);

struct TLSConfig {
  std::string serverName;
  std::string trustPEM;  // PEM roots replacing the system roots; empty: the system roots
  std::vector<uint8_t> echConfigList;  // non-empty: offer ECH and fail when it is rejected
  std::vector<std::string> alpn;
  std::chrono::nanoseconds handshakeTimeout = 10s;
};

// What an established connection agreed on.
class TLSState {
 public:
  virtual ~TLSState() = default;
  virtual bool handshakeComplete() const = 0;
  virtual uint16_t version() const = 0;  // 0x0304 for TLS 1.3
  virtual std::string alpn() const = 0;
  virtual bool echAccepted() const = 0;
  // The TLS exporter (RFC 8446 7.5, RFC 5705) without a context value.
  virtual std::optional<std::vector<uint8_t>> exportKeyingMaterial(std::string_view label,
                                                                   size_t length) const = 0;
};

// A TLS client over one TCP socket. One read and one write may be in flight at a time.
class TLSConnection : public TLSState {
 public:
  // Builds the client and runs the handshake; certificate and ECH failures wrap
  // ErrCertificate and ErrECHRejected.
  static boost::asio::awaitable<Result<std::shared_ptr<TLSConnection>>> handshake(ContextPtr ctx, SocketPtr socket,
                                                                                  TLSConfig config);
  ~TLSConnection() override;

  boost::asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> buf);
  boost::asio::awaitable<Error> writeAll(std::span<const uint8_t> data);
  // Closes the socket at once; in-flight operations end with errors.
  void close();

  bool handshakeComplete() const override;
  uint16_t version() const override;
  std::string alpn() const override;
  bool echAccepted() const override;
  std::optional<std::vector<uint8_t>> exportKeyingMaterial(std::string_view label, size_t length) const override;
  const boost::asio::any_io_executor& executor() const;

  struct Impl;

 private:
  explicit TLSConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::net
