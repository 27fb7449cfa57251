// QUIC connections on ngtcp2 with BoringSSL's QUIC TLS hooks. The connection object does no
// I/O and is driven by one thread: packets come in through a client's UDP driver or the
// server's dispatcher and go out through its send function; timers run on the same executor. Stream data and datagrams are
// handed to the layer above through callbacks; nothing here knows HTTP.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/error.hpp"
#include "core/base/errors.hpp"
#include "core/net/udp_batch.hpp"

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;
struct ssl_st;
struct ssl_ctx_st;

namespace nv::net {

class QuicUdpDriver;

using namespace std::chrono_literals;

// TLS settings of a QUIC client.
struct QuicTlsSettings {
  std::string serverName;
  std::string trustPEM;  // PEM roots that replace the system roots; empty: system roots
  std::vector<uint8_t> echConfigList;
  bool insecureSkipVerify = false;
  std::vector<std::string> alpn;
  uint16_t minVersion = 0x0304;  // TLS 1.3; QUIC allows nothing older
};

// Transport settings; the defaults are what the CONNECT-IP client uses.
struct QuicConfig {
  bool datagrams = true;
  size_t initialPacketSize = 1360;
  // The handshake fails when nothing is heard from the peer for handshakeIdleTimeout, and in
  // any case after handshakeTimeout.
  std::chrono::nanoseconds handshakeIdleTimeout = 5s;
  std::chrono::nanoseconds handshakeTimeout = 12s;
  std::chrono::nanoseconds idleTimeout = 45s;
  std::chrono::nanoseconds keepAlive = 20s;  // 0: none
  uint64_t maxIncomingBidiStreams = 4;
  uint64_t maxIncomingUniStreams = 4;
  uint64_t initialStreamWindow = 32768;
  uint64_t maxStreamWindow = 65536;
  uint64_t initialConnWindow = 131072;
  uint64_t maxConnWindow = 262144;
  bool pathMTUDiscovery = true;
  // Congestion control; the client keeps the library's default (CUBIC).
  enum class Congestion { cubic, bbr };
  Congestion congestion = Congestion::cubic;
};

// What the peer announced in its transport parameters.
struct QuicPeerParams {
  uint64_t maxDatagramFrameSize = 0;
  uint64_t initialMaxStreamsBidi = 0;
  uint64_t initialMaxStreamsUni = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0;
  uint64_t initialMaxStreamDataBidiRemote = 0;
  uint64_t initialMaxStreamDataUni = 0;
  uint64_t initialMaxData = 0;
  std::chrono::nanoseconds maxIdleTimeout{0};
  uint64_t maxUDPPayloadSize = 0;
};

// A QUIC error found in a chain of causes: who raised it, of which space, its code and reason.
struct QuicErrorInfo {
  bool remote = false;
  bool application = false;
  uint64_t code = 0;
  std::string reason;
  Error tlsCause;  // ErrCertificate or ErrECHRejected when TLS said why
};
std::optional<QuicErrorInfo> quicError(const Error& err);
Error makeQuicError(const QuicErrorInfo& info);

// Local timeouts; both carry the time-out kind.
extern const Error ErrQuicHandshakeTimeout;
extern const Error ErrQuicIdleTimeout;
// A datagram larger than the path or the peer's limit allows.
extern const Error ErrDatagramTooLarge;

// What a server learnt from a valid Retry token: the client's first destination connection
// ID and the source connection ID the Retry gave it.
struct QuicRetryProof {
  std::vector<uint8_t> originalDcid;
  std::vector<uint8_t> retryScid;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  using udp = boost::asio::ip::udp;
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // A client on its own connected socket; the handshake starts at once. Fails only on local
  // set-up errors (TLS settings, roots, ECH list).
  static Result<std::shared_ptr<QuicConnection>> dial(udp::socket socket, udp::endpoint remote,
                                                      const QuicTlsSettings& tls,
                                                      const QuicConfig& config);
  // A server connection for the first packet of a client; packets then arrive through
  // receive(). send delivers what the connection writes: packets of `segment` bytes back to
  // back (the last may be shorter), as udpSendBatch takes them.
  using SendFunc =
      std::function<std::error_code(std::span<const uint8_t> packets, const udp::endpoint& to, size_t segment)>;
  static Result<std::shared_ptr<QuicConnection>> accept(const boost::asio::any_io_executor& ex,
                                                        ssl_ctx_st* ctx, const QuicConfig& config,
                                                        udp::endpoint local, udp::endpoint remote,
                                                        std::span<const uint8_t> firstPacket,
                                                        SendFunc send, const QuicRetryProof* retry = nullptr);
  void receive(std::span<const uint8_t> packet, const udp::endpoint& from);

  // Waits for the handshake to complete (null) or the connection to end (its error).
  boost::asio::awaitable<Error> handshake();
  bool handshakeComplete() const { return handshakeDone_; }

  // Stream operations. Written bytes are kept until the peer acknowledges them.
  Result<int64_t> openBidi();
  Result<int64_t> openUni();
  Error write(int64_t stream, std::vector<uint8_t> data, bool fin = false);
  // Resets the sending side and asks the peer to stop sending, both with appCode.
  void cancelStream(int64_t stream, uint64_t appCode);
  void cancelRead(int64_t stream, uint64_t appCode);
  void cancelWrite(int64_t stream, uint64_t appCode);

  // Queues one datagram (copied); ErrDatagramTooLarge when it cannot fit the peer's limit
  // or the current path. A full queue drops the datagram silently, as a network would.
  Error sendDatagram(std::span<const uint8_t> payload) { return sendDatagram({}, payload); }
  // The same for the datagram prefix followed by payload.
  Error sendDatagram(std::span<const uint8_t> prefix, std::span<const uint8_t> payload);
  // The largest datagram payload the path and the peer allow now.
  size_t maxDatagramPayload() const;
  // Datagrams dropped here: too large for the path, or waiting while the congestion window
  // stayed closed.
  uint64_t datagramsDropped() const { return datagramsDropped_; }
  // Bytes written on an open stream of ours after each burst of datagrams, which the peer
  // must ignore (for HTTP/3 a reserved frame on the control stream): loss recovery watches
  // stream data, not datagrams.
  void setDatagramGuard(int64_t stream, std::vector<uint8_t> bytes);

  // Starts a 1-RTT key update (after the handshake is confirmed).
  Error initiateKeyUpdate();

  // Ends the connection with an application error; safe to call more than once. From inside
  // a callback of this connection the close is sent once the callback has returned, and
  // nothing more of the packet at hand is processed.
  void close(uint64_t appCode, const std::string& reason = {});
  // Null while open, else why it ended.
  Error closedError() const { return closed_; }
  bool closed() const { return closed_ != nullptr; }
  // Closed, or a close is waiting for a callback to return.
  bool closing() const { return closed_ != nullptr || pendingClose_.has_value(); }

  // Flow control. By default stream data counts as read once its callback has run; with
  // creditOnConsume() the peer gets credit only for what consume() reports, so that what the
  // layer above holds unread stays within the windows.
  void creditOnConsume() { manualCredit_ = true; }
  void consume(int64_t stream, size_t n);
  // Bytes queued on one of our streams and not yet handed to ngtcp2.
  size_t queued(int64_t stream) const;

  // Handshake results.
  std::string alpn() const;
  bool echAccepted() const;
  std::optional<QuicPeerParams> peerParams() const;
  std::string serverName() const;
  // RFC 5705 keying-material export on the TLS session.
  std::optional<std::vector<uint8_t>> exportKeyingMaterial(std::string_view label, size_t length) const;
  const udp::endpoint& remote() const { return remote_; }
  // Why a failed handshake failed on this side, when TLS said so.
  bool certificateRejected() const { return certFailure_; }
  bool echRejected() const { return echRejected_; }
  const udp::endpoint& local() const { return local_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  const QuicConfig& config() const { return config_; }

  // While holdReading says so, a client's UDP driver leaves its socket alone, for at most
  // kReadHold at a time, so that a reader of datagrams on this thread can catch up before
  // more arrive; resumeReading() ends the wait early. A reader that still takes nothing finds
  // the layer above dropping what is past its bound, as a network would.
  static constexpr std::chrono::milliseconds kReadHold{5};
  std::function<bool()> holdReading;
  void resumeReading();

  // Callbacks for the layer above; all run on the connection's executor.
  std::function<void(int64_t stream, std::span<const uint8_t> data, bool fin)> onStreamData;
  std::function<void(int64_t stream, uint64_t appCode)> onStreamReset;
  std::function<void(std::span<const uint8_t>)> onDatagram;
  std::function<void(const Error&)> onClosed;

  // Glue entry points (ngtcp2 and BoringSSL callbacks); not for other callers.
  struct Glue;

 private:
  friend class QuicUdpDriver;
  struct SendStream {
    std::deque<std::vector<uint8_t>> chunks;
    uint64_t base = 0;   // offset of chunks.front()[0]
    uint64_t sent = 0;   // offset handed to ngtcp2
    uint64_t total = 0;  // offset after the last queued byte
    bool fin = false;
    bool finSent = false;
    bool blocked = false;
  };

  QuicConnection(const boost::asio::any_io_executor& ex, bool server, const QuicConfig& config);
  Error initTLSClient(const QuicTlsSettings& tls);
  // A client on what send writes; packets then arrive through its driver.
  static Result<std::shared_ptr<QuicConnection>> connect(const boost::asio::any_io_executor& ex,
                                                         udp::endpoint local, udp::endpoint remote,
                                                         const QuicTlsSettings& tls, const QuicConfig& config,
                                                         SendFunc send);
  // The driver's side: packets of one read go in one by one, then received() writes what they
  // call for; readFailed says whether a read error ended the connection.
  void feed(std::span<const uint8_t> packet) { feedOne(packet); }
  void received();
  bool readFailed(const std::error_code& e);
  void feedOne(std::span<const uint8_t> packet);
  void flush();
  void scheduleFlush();
  bool sendBatch(size_t from, size_t len, size_t segment);
  void popDatagram();
  bool writeOne(uint8_t* buf, size_t cap, size_t& n, uint64_t ts);
  std::ptrdiff_t writeStream(int64_t sid, SendStream& s, bool more, uint8_t* buf, size_t cap, uint64_t ts,
                             std::ptrdiff_t& accepted);
  bool queueGuard();
  bool failWrite(int rv);
  void armTimer();
  void onTimer();
  void armHandshakeIdle();
  void closePending();
  void fail(Error err);
  void finishClose(Error err);
  void noteTLSFailure();
  std::error_code sendPacket(std::span<const uint8_t> p, size_t segment = 0);
  void sendClose(const ngtcp2_connection_close_error& cc);

  boost::asio::any_io_executor ex_;
  bool server_;
  QuicConfig config_;
  ngtcp2_conn* conn_ = nullptr;
  ssl_ctx_st* sslCtx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<QuicUdpDriver> driver_;  // a client's socket
  SendFunc send_;
  udp::endpoint local_, remote_;
  std::string network_;
  std::vector<uint8_t> localAddrStorage_, remoteAddrStorage_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer handshakeWait_;
  boost::asio::steady_timer handshakeIdle_;
  std::map<int64_t, SendStream> sendStreams_;
  std::deque<std::vector<uint8_t>> datagrams_;
  std::vector<std::vector<uint8_t>> spareDatagrams_;  // buffers of sent datagrams, reused
  bool flushPosted_ = false;
  uint64_t datagramId_ = 0;
  bool handshakeDone_ = false;
  bool confirmed_ = false;
  bool timerArmed_ = false;
  uint64_t armedExpiry_ = 0;
  uint64_t wantExpiry_ = 0;
  bool peerParamsSet_ = false;
  bool ctxSet_ = false;
  int inNgtcp2_ = 0;
  bool datagramsBlocked_ = false;
  bool tailExposed_ = false;  // datagrams went out with no stream data after them
  int64_t guardStream_ = -1;
  std::vector<uint8_t> guardBytes_;
  uint64_t datagramsDropped_ = 0;
  bool certFailure_ = false;
  bool echRejected_ = false;
  std::string tlsReason_;
  std::vector<std::pair<int64_t, size_t>> consumed_;
  bool manualCredit_ = false;
  std::optional<std::pair<uint64_t, std::string>> pendingClose_;
  Error closed_;
  std::vector<uint8_t> txbuf_;
};

}  // namespace nv::net
