#include "core/net/quic.hpp"

#include "core/net/trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/net/quic_crypto.hpp"
#include "core/net/quic_driver.hpp"
#include "core/net/quic_glue.hpp"

namespace nv::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const Error ErrQuicHandshakeTimeout =
    withKinds(kindTimeout | kindTemporary, makeError("timeout: handshake did not complete in time"));
const Error ErrQuicIdleTimeout =
    withKinds(kindTimeout | kindTemporary, makeError("timeout: no recent network activity"));
const Error ErrDatagramTooLarge = makeError("DATAGRAM frame too large");

namespace {

class QuicCategory : public std::error_category {
 public:
  QuicCategory(bool remote, bool app) : remote_(remote), app_(app) {}
  const char* name() const noexcept override {
    return app_ ? (remote_ ? "quic-app-remote" : "quic-app-local")
                : (remote_ ? "quic-remote" : "quic-local");
  }
  std::string message(int) const override { return name(); }
  bool remote_, app_;
};
const QuicCategory kCats[2][2] = {{{false, false}, {false, true}}, {{true, false}, {true, true}}};

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string transportCodeName(uint64_t code) {
  static const char* names[] = {"NO_ERROR",
                                "INTERNAL_ERROR",
                                "CONNECTION_REFUSED",
                                "FLOW_CONTROL_ERROR",
                                "STREAM_LIMIT_ERROR",
                                "STREAM_STATE_ERROR",
                                "FINAL_SIZE_ERROR",
                                "FRAME_ENCODING_ERROR",
                                "TRANSPORT_PARAMETER_ERROR",
                                "CONNECTION_ID_LIMIT_ERROR",
                                "PROTOCOL_VIOLATION",
                                "INVALID_TOKEN",
                                "APPLICATION_ERROR",
                                "CRYPTO_BUFFER_EXCEEDED",
                                "KEY_UPDATE_ERROR",
                                "AEAD_LIMIT_REACHED",
                                "NO_VIABLE_PATH"};
  if (code < std::size(names)) return names[code];
  if (code >= 0x100 && code <= 0x1ff) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "CRYPTO_ERROR 0x%x", static_cast<unsigned>(code));
    return buf;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

std::string endpointText(const udp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

}  // namespace

Error makeQuicError(const QuicErrorInfo& info) {
  std::string text = info.application ? "Application error " : "";
  char code[32];
  std::snprintf(code, sizeof code, "0x%llx", static_cast<unsigned long long>(info.code));
  text += info.application ? std::string(code) : transportCodeName(info.code);
  text += info.remote ? " (remote)" : " (local)";
  if (!info.reason.empty()) text += ": " + info.reason;
  auto node = std::make_shared<ErrorNode>();
  node->text = std::move(text);
  node->causes.push_back(makeError(info.reason));
  if (info.tlsCause) node->causes.push_back(info.tlsCause);
  node->code = std::error_code(static_cast<int>(info.code & 0x7fffffff), kCats[info.remote][info.application]);
  return node;
}

std::optional<QuicErrorInfo> quicError(const Error& err) {
  auto hit = find(err, [](const ErrorNode& n) {
    for (auto& row : kCats)
      for (auto& c : row)
        if (&n.code.category() == &c) return true;
    return false;
  });
  if (!hit) return std::nullopt;
  auto& cat = static_cast<const QuicCategory&>(hit->code.category());
  QuicErrorInfo info;
  info.remote = cat.remote_;
  info.application = cat.app_;
  info.code = static_cast<uint64_t>(hit->code.value());
  info.reason = hit->causes.empty() ? std::string() : hit->causes[0]->text;
  return info;
}

namespace {

// The kernel takes at most this many segments in one send.
constexpr size_t kMaxSegments = 64;
// Datagrams waiting for the writer or the congestion window: a bounded queue, like a router's;
// beyond it a datagram is dropped. About what a TCP socket's send buffer holds for the HTTP/2
// transport (a few MiB of full-size packets), so that a fast sender inside the tunnel meets
// the congestion window as delay first, as it does over HTTP/2, rather than as loss at once.
constexpr size_t kDatagramQueue = 2048;
// Room for one segmented send: an IP datagram's payload limit less headers, kept round.
constexpr size_t kBatchBytes = 65000;

void fillSettings(ngtcp2_settings& s, const QuicConfig& c) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now();
  s.max_tx_udp_payload_size = c.initialPacketSize;
  s.no_tx_udp_payload_size_shaping = 1;
  s.max_window = c.maxConnWindow;
  s.max_stream_window = c.maxStreamWindow;
  // ngtcp2 counts its handshake time-out from the first Initial: the bound on the whole. The
  // idle time-out, which a handshake that makes progress never meets, is ours.
  s.handshake_timeout = static_cast<ngtcp2_duration>(c.handshakeTimeout.count());
  s.no_pmtud = c.pathMTUDiscovery ? 0 : 1;
  s.cc_algo = c.congestion == QuicConfig::Congestion::bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
}

void fillParams(ngtcp2_transport_params& p, const QuicConfig& c) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = c.initialStreamWindow;
  p.initial_max_stream_data_bidi_remote = c.initialStreamWindow;
  p.initial_max_stream_data_uni = c.initialStreamWindow;
  p.initial_max_data = c.initialConnWindow;
  p.initial_max_streams_bidi = c.maxIncomingBidiStreams;
  p.initial_max_streams_uni = c.maxIncomingUniStreams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(c.idleTimeout.count());
  p.max_datagram_frame_size = c.datagrams ? 65535 : 0;
  p.active_connection_id_limit = 4;
}

std::vector<uint8_t> sockaddrOf(const udp::endpoint& e) {
  auto* p = reinterpret_cast<const uint8_t*>(e.data());
  return {p, p + e.size()};
}

// ngtcp2's view of a path over the socket addresses the connection keeps.
ngtcp2_path pathOf(std::vector<uint8_t>& local, std::vector<uint8_t>& remote) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

Error sslError(std::string_view what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return makeError(std::string(what) + ": " + buf);
}

}  // namespace

QuicConnection::QuicConnection(const asio::any_io_executor& ex, bool server, const QuicConfig& config)
    : ex_(ex),
      server_(server),
      config_(config),
      timer_(ex),
      handshakeWait_(ex, asio::steady_timer::time_point::max()),
      handshakeIdle_(ex) {
  txbuf_.resize(65536);
}

QuicConnection::~QuicConnection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (ssl_) SSL_free(ssl_);
  if (sslCtx_ && !server_) SSL_CTX_free(sslCtx_);
}

void QuicConnection::noteTLSFailure() {
  if (!tlsReason_.empty()) return;
  // X509_V_ERR_INVALID_CALL: the handshake failed before any certificate was verified.
  long v = SSL_get_verify_result(ssl_);
  if (v != X509_V_OK && v != X509_V_ERR_INVALID_CALL) {
    tlsReason_ = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
    certFailure_ = true;
  } else {
    uint32_t e = ERR_peek_last_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    tlsReason_ = std::string("tls: ") + buf;
    echRejected_ = ERR_GET_REASON(e) == SSL_R_ECH_REJECTED;
  }
}

Error QuicConnection::initTLSClient(const QuicTlsSettings& tls) {
  sslCtx_ = SSL_CTX_new(TLS_method());
  if (!sslCtx_) return sslError("tls context");
  SSL_CTX_set_min_proto_version(sslCtx_, std::max<uint16_t>(tls.minVersion, TLS1_3_VERSION));
  SSL_CTX_set_max_proto_version(sslCtx_, TLS1_3_VERSION);
  if (Error err = loadTrust(sslCtx_, tls.trustPEM)) return err;
  SSL_CTX_set_verify(sslCtx_, tls.insecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(sslCtx_);
  if (!ssl_) return sslError("tls");
  SSL_set_app_data(ssl_, this);
  SSL_set_connect_state(ssl_);
  SSL_set_quic_method(ssl_, Glue::method());
  SSL_set_quic_use_legacy_codepoint(ssl_, 0);
  std::vector<uint8_t> alpn;
  for (auto& p : tls.alpn) {
    alpn.push_back(static_cast<uint8_t>(p.size()));
    alpn.insert(alpn.end(), p.begin(), p.end());
  }
  if (!alpn.empty() && SSL_set_alpn_protos(ssl_, alpn.data(), alpn.size()) != 0) return sslError("tls alpn");
  if (auto err = setServerIdentity(ssl_, tls.serverName)) return err;
  if (!tls.echConfigList.empty() &&
      SSL_set1_ech_config_list(ssl_, tls.echConfigList.data(), tls.echConfigList.size()) != 1)
    return sslError("tls: invalid ECH configuration list");
  return nullptr;
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::dial(udp::socket socket, udp::endpoint remote,
                                                             const QuicTlsSettings& tls,
                                                             const QuicConfig& config) {
  auto ex = socket.get_executor();
  auto driver = QuicUdpDriver::open(std::move(socket), remote);
  if (!driver) return driver.err;
  auto send = [d = driver.value.get()](std::span<const uint8_t> packets, const udp::endpoint&, size_t segment) {
    return d->send(packets, segment);
  };
  auto r = connect(ex, driver.value->localEndpoint(), remote, tls, config, std::move(send));
  if (!r) return r;
  auto& self = r.value;
  self->driver_ = std::move(driver.value);
  self->driver_->start(self);
  self->armHandshakeIdle();
  self->flush();
  return r;
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::connect(const asio::any_io_executor& ex, udp::endpoint local,
                                                                udp::endpoint remote, const QuicTlsSettings& tls,
                                                                const QuicConfig& config, SendFunc send) {
  auto self = std::shared_ptr<QuicConnection>(new QuicConnection(ex, false, config));
  self->send_ = std::move(send);
  self->remote_ = remote;
  self->local_ = local;
  self->network_ = remote.address().is_v4() ? "udp4" : "udp6";
  if (auto err = self->initTLSClient(tls)) return err;

  self->localAddrStorage_ = sockaddrOf(self->local_);
  self->remoteAddrStorage_ = sockaddrOf(remote);
  ngtcp2_path path = pathOf(self->localAddrStorage_, self->remoteAddrStorage_);
  ngtcp2_cid dcid, scid;
  quiccrypto::randomCid(dcid, 18);
  quiccrypto::randomCid(scid, 17);
  ngtcp2_settings settings;
  fillSettings(settings, config);
  ngtcp2_transport_params params;
  fillParams(params, config);
  auto cb = Glue::callbacks(false);
  if (ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                             &params, nullptr, self.get()) != 0)
    return makeError("quic: connection set-up failed");
  if (quiccrypto::setRetryAead(self->conn_) != 0) return makeError("quic: retry set-up failed");
  ngtcp2_conn_set_tls_native_handle(self->conn_, self->ssl_);
  if (config.keepAlive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(self->conn_, static_cast<ngtcp2_duration>(config.keepAlive.count()));
  return self;
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::accept(const asio::any_io_executor& ex, ssl_ctx_st* ctx,
                                                               const QuicConfig& config, udp::endpoint local,
                                                               udp::endpoint remote,
                                                               std::span<const uint8_t> first, SendFunc send,
                                                               const QuicRetryProof* retry) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return makeError("quic: not an initial packet");
  auto self = std::shared_ptr<QuicConnection>(new QuicConnection(ex, true, config));
  self->sslCtx_ = ctx;
  self->send_ = std::move(send);
  self->local_ = local;
  self->remote_ = remote;
  self->network_ = remote.address().is_v4() ? "udp4" : "udp6";
  self->ssl_ = SSL_new(ctx);
  SSL_set_app_data(self->ssl_, self.get());
  SSL_set_accept_state(self->ssl_);
  SSL_set_quic_method(self->ssl_, Glue::method());
  SSL_set_quic_use_legacy_codepoint(self->ssl_, 0);

  self->localAddrStorage_ = sockaddrOf(local);
  self->remoteAddrStorage_ = sockaddrOf(remote);
  ngtcp2_path path = pathOf(self->localAddrStorage_, self->remoteAddrStorage_);
  ngtcp2_cid scid;
  quiccrypto::randomCid(scid, 18);
  ngtcp2_settings settings;
  fillSettings(settings, config);
  ngtcp2_transport_params params;
  fillParams(params, config);
  params.original_dcid = hd.dcid;
  if (retry) {
    // After a Retry the client's first ID is the one in the token, and the ID it now
    // addresses is the one the Retry gave it; the token proves the address.
    if (retry->originalDcid.size() > NGTCP2_MAX_CIDLEN || retry->retryScid.size() > NGTCP2_MAX_CIDLEN)
      return makeError("quic: malformed retry proof");
    ngtcp2_cid_init(&params.original_dcid, retry->originalDcid.data(), retry->originalDcid.size());
    ngtcp2_cid_init(&params.retry_scid, retry->retryScid.data(), retry->retryScid.size());
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.initial_scid = scid;
  params.stateless_reset_token_present = 1;
  RAND_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  auto cb = Glue::callbacks(true);
  if (ngtcp2_conn_server_new(&self->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, self.get()) != 0)
    return makeError("quic: connection set-up failed");
  ngtcp2_conn_set_tls_native_handle(self->conn_, self->ssl_);
  if (!Glue::setLocalParams(self.get())) return makeError("quic: transport parameters");
  self->armHandshakeIdle();
  self->receive(first, remote);
  if (self->closed_) return self->closed_;
  return self;
}

void QuicConnection::received() {
  flush();
  armTimer();
}

// With a connected socket the kernel reports an unreachable port on a read; before the
// handshake that means nothing listens, afterwards it is noise.
bool QuicConnection::readFailed(const std::error_code& e) {
  if (handshakeDone_ || e != std::errc::connection_refused) return false;
  fail(makeError(e, "read " + network_ + " " + endpointText(local_) + "->" + endpointText(remote_)));
  return true;
}

// The server's dispatcher hands over packet after packet of one read; what they call for is
// written once it is done, in one batch.
void QuicConnection::receive(std::span<const uint8_t> packet, const udp::endpoint&) {
  feedOne(packet);
  if (!closed_) scheduleFlush();
}

void QuicConnection::feedOne(std::span<const uint8_t> packet) {
  if (closed_) return;
  ngtcp2_path path = pathOf(localAddrStorage_, remoteAddrStorage_);
  ngtcp2_pkt_info pi{};
  auto keep = shared_from_this();
  ++inNgtcp2_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now());
  --inNgtcp2_;
  for (auto& [sid, n] : consumed_) {
    ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  consumed_.clear();
  if (pendingClose_) {
    closePending();
    return;
  }
  if (rv == 0) {
    if (!handshakeDone_) armHandshakeIdle();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    QuicErrorInfo info;
    info.remote = true;
    info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = cc.error_code;
    info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    finishClose(makeQuicError(info));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    finishClose(makeError(std::string("quic: ") + ngtcp2_strerror(rv)));
    return;
  }
  ngtcp2_connection_close_error cc;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  QuicErrorInfo info;
  info.code = cc.error_code;
  info.reason = rv == NGTCP2_ERR_CRYPTO && !tlsReason_.empty() ? tlsReason_ : ngtcp2_strerror(rv);
  if (rv == NGTCP2_ERR_CRYPTO) info.tlsCause = certFailure_ ? ErrCertificate : echRejected_ ? ErrECHRejected : nullptr;
  sendClose(cc);
  finishClose(makeQuicError(info));
}

void QuicConnection::sendClose(const ngtcp2_connection_close_error& cc) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Its own buffer: a batch may still lie unsent in txbuf_.
  uint8_t buf[1500];
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &cc, now());
  if (n > 0) sendPacket({buf, static_cast<size_t>(n)});
}

std::error_code QuicConnection::sendPacket(std::span<const uint8_t> p, size_t segment) {
  if (!send_) return std::make_error_code(std::errc::not_connected);
  return send_(p, remote_, segment ? segment : p.size());
}

// Hands one batch of txbuf_ to the socket; false when that ended the connection.
bool QuicConnection::sendBatch(size_t from, size_t len, size_t segment) {
  auto ec = sendPacket({txbuf_.data() + from, len}, segment);
  if (!ec) return true;
  if (ec == std::errc::message_size) {
    QuicErrorInfo info;
    info.code = NGTCP2_INTERNAL_ERROR;
    info.reason = udpWriteErrorText(network_, endpointText(local_), endpointText(remote_), "sendmsg", ec);
    finishClose(makeQuicError(info));
    return false;
  }
  if (ec == std::errc::connection_refused && !handshakeDone_) {
    fail(makeError(ec, "write " + network_ + " " + endpointText(local_) + "->" + endpointText(remote_)));
    return false;
  }
  return true;
}

// Datagrams queued by sendDatagram go out together once the writer yields, so that one
// segmented send carries many of them.
void QuicConnection::scheduleFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  std::weak_ptr<QuicConnection> weak = shared_from_this();
  asio::post(ex_, [weak] {
    if (auto self = weak.lock()) {
      self->flushPosted_ = false;
      self->flush();
    }
  });
}

void QuicConnection::resumeReading() {
  if (driver_) driver_->resume();
}

void QuicConnection::popDatagram() {
  if (spareDatagrams_.size() < 64) spareDatagrams_.push_back(std::move(datagrams_.front()));
  datagrams_.pop_front();
}

// Packets of equal size are written back to back into txbuf_ and sent as one segmented
// batch; a shorter packet ends a batch, a longer one goes alone.
void QuicConnection::flush() {
  if (closed_ || !conn_) return;
  if (inNgtcp2_) {
    return;  // the caller inside ngtcp2 flushes when it returns
  }
  auto keep = shared_from_this();
  ngtcp2_tstamp ts = now();
  datagramsBlocked_ = false;
  size_t cap = std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1200);
  size_t off = 0, segment = 0, count = 0;
  for (int packets = 0; packets < 256 && !closed_; ++packets) {
    if (count > 0 && (off + cap > kBatchBytes || count == kMaxSegments)) {
      if (!sendBatch(0, off, segment)) return;
      off = count = 0;
    }
    size_t n = 0;
    if (!writeOne(txbuf_.data() + off, cap, n, ts)) return;
    if (n == 0) break;
    if (count == 0 || n == segment) {
      if (count == 0) segment = n;
      off += n;
      ++count;
      continue;
    }
    if (n < segment) {
      if (!sendBatch(0, off + n, segment)) return;
    } else if (!sendBatch(0, off, segment) || !sendBatch(off, n, 0)) {
      return;
    }
    off = count = 0;
  }
  if (count > 0 && !sendBatch(0, off, segment)) return;
  if (closed_) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

// Writes one packet into buf: pending datagrams, else pending stream data, else whatever
// ngtcp2 has of its own (acknowledgements, retransmissions). n == 0 means nothing to send.
//
// ngtcp2 arms no probe timeout for packets that carry only datagrams: when the tail of such a
// burst or its acknowledgement is lost, the sender never learns of it, and once those bytes
// fill the congestion window nothing but acknowledgements can be sent again. So every burst
// ends with a little stream data (the guard bytes) for the loss recovery to watch: after the
// last datagram, or at the front of a packet that may be the last the window allows.
bool QuicConnection::writeOne(uint8_t* buf, size_t cap, size_t& n, ngtcp2_tstamp ts) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool building = false;  // buf holds an open packet that takes more
  for (int guard = 0; guard < 1024; ++guard) {
    if (!datagramsBlocked_ && !datagrams_.empty() && handshakeDone_) {
      if (!building) {
        uint64_t left = ngtcp2_conn_get_cwnd_left(conn_);
        if (left == 0) {
          datagramsBlocked_ = true;  // retried after the next acknowledgement or timer
        } else if (left <= cap && queueGuard()) {
          ngtcp2_ssize accepted;
          auto rv = writeStream(guardStream_, sendStreams_[guardStream_], true, buf, cap, ts, accepted);
          if (rv == NGTCP2_ERR_WRITE_MORE) {
            building = true;
          } else if (rv == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            sendStreams_[guardStream_].blocked = true;
          } else if (rv < 0) {
            return failWrite(static_cast<int>(rv));
          } else if (rv > 0) {
            n = static_cast<size_t>(rv);
            return true;
          }
        }
      }
    }
    if (!datagramsBlocked_ && !datagrams_.empty() && handshakeDone_) {
      auto& d = datagrams_.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      ++inNgtcp2_;
      // MORE: small datagrams share a packet; the packet is closed by the next datagram
      // that does not fit or by the stream write below. An empty datagram has no piece at
      // all: ngtcp2 asserts that every piece it is given holds bytes.
      auto rv = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, cap, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, datagramId_++, d.empty() ? nullptr : &v,
                                            d.empty() ? 0 : 1, ts);
      --inNgtcp2_;
      if (rv == NGTCP2_ERR_WRITE_MORE) {
        popDatagram();
        if (!building) tailExposed_ = true;  // a packet with stream data at its front is watched
        building = true;
        continue;
      }
      if (rv < 0) {
        popDatagram();
        if (rv == NGTCP2_ERR_INVALID_ARGUMENT) {
          ++datagramsDropped_;
          continue;
        }
        return failWrite(static_cast<int>(rv));
      }
      if (accepted) {
        popDatagram();
        if (!building) tailExposed_ = true;
      }
      if (rv > 0) {
        n = static_cast<size_t>(rv);
        return true;
      }
      // Nothing was written: the datagram no longer fits the path, or the window or pacing
      // holds every packet back. Stream data and acknowledgements still get their turn.
      if (!accepted) {
        if (d.size() > maxDatagramPayload()) {
          popDatagram();
          ++datagramsDropped_;
          continue;
        }
        datagramsBlocked_ = true;
      }
    }
    if (tailExposed_ && (datagramsBlocked_ || datagrams_.empty())) queueGuard();
    // Stream data, one stream at a time in id order; none: acknowledgements and whatever
    // else ngtcp2 has, and the open packet is closed.
    int64_t sid = -1;
    SendStream* chosen = nullptr;
    for (auto& [id, s] : sendStreams_) {
      if (s.blocked || (s.sent >= s.total && !(s.fin && !s.finSent))) continue;
      sid = id;
      chosen = &s;
      break;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize rv;
    if (chosen) {
      rv = writeStream(sid, *chosen, false, buf, cap, ts, accepted);
    } else {
      ++inNgtcp2_;
      rv = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, cap, &accepted, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                     nullptr, 0, ts);
      --inNgtcp2_;
    }
    if (rv < 0) {
      if (rv == NGTCP2_ERR_STREAM_DATA_BLOCKED && chosen) {
        chosen->blocked = true;
        continue;
      }
      if ((rv == NGTCP2_ERR_STREAM_SHUT_WR || rv == NGTCP2_ERR_STREAM_NOT_FOUND) && chosen) {
        sendStreams_.erase(sid);
        continue;
      }
      return failWrite(static_cast<int>(rv));
    }
    n = static_cast<size_t>(rv);
    if (n == 0 && chosen && accepted > 0) continue;
    return true;
  }
  n = 0;
  return true;
}

bool QuicConnection::failWrite(int rv) {
  if (pendingClose_) {
    closePending();
    return false;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  QuicErrorInfo info;
  info.code = cc.error_code;
  info.reason = ngtcp2_strerror(rv);
  if (!tlsReason_.empty()) info.reason += ": " + tlsReason_;
  sendClose(cc);
  finishClose(makeQuicError(info));
  return false;
}

// Re-arming an asio timer costs a cancellation and a new wait, so the pending wait is kept
// while it fires no later than needed; onTimer re-arms for the real expiry when it fired early.
void QuicConnection::armTimer() {
  if (closed_ || !conn_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  wantExpiry_ = exp;
  if (timerArmed_ && armedExpiry_ <= exp) return;
  ngtcp2_tstamp t = now();
  auto delay = exp > t ? std::chrono::nanoseconds(exp - t) : std::chrono::nanoseconds(0);
  if (exp == UINT64_MAX) delay = std::chrono::hours(24);
  timer_.expires_after(delay);
  timerArmed_ = true;
  armedExpiry_ = exp;
  std::weak_ptr<QuicConnection> weak = shared_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timerArmed_ = false;
      self->onTimer();
    }
  });
}

void QuicConnection::onTimer() {
  if (closed_) return;
  auto keep = shared_from_this();
  if (now() < wantExpiry_ && wantExpiry_ != UINT64_MAX) {
    armTimer();
    return;
  }
  ++inNgtcp2_;
  int rv = ngtcp2_conn_handle_expiry(conn_, now());
  --inNgtcp2_;
  if (pendingClose_) {
    closePending();
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finishClose(ErrQuicIdleTimeout);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finishClose(ErrQuicHandshakeTimeout);
    return;
  }
  if (rv != 0) {
    failWrite(rv);
    return;
  }
  datagramsBlocked_ = false;
  flush();
  armTimer();
}

// Restarted by every packet of the peer until the handshake completes.
void QuicConnection::armHandshakeIdle() {
  if (closed_ || handshakeDone_) return;
  handshakeIdle_.expires_after(config_.handshakeIdleTimeout);
  std::weak_ptr<QuicConnection> weak = shared_from_this();
  handshakeIdle_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->handshakeDone_) self->finishClose(ErrQuicHandshakeTimeout);
  });
}

void QuicConnection::closePending() {
  if (!pendingClose_ || inNgtcp2_) return;
  auto [code, reason] = std::move(*pendingClose_);
  pendingClose_.reset();
  close(code, reason);
}

void QuicConnection::fail(Error err) { finishClose(std::move(err)); }

void QuicConnection::finishClose(Error err) {
  if (closed_) return;
  closed_ = err ? err : ErrClosed;
  timer_.cancel();
  handshakeWait_.cancel();
  handshakeIdle_.cancel();
  if (driver_) driver_->close();
  auto cb = onClosed;
  if (cb) cb(closed_);
}

asio::awaitable<Error> QuicConnection::handshake() {
  auto keep = shared_from_this();
  while (!handshakeDone_ && !closed_) {
    co_await handshakeWait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (handshakeDone_ && !closed_) co_return nullptr;
  co_return closed_;
}

size_t QuicConnection::maxDatagramPayload() const {
  if (!conn_ || !handshakeDone_) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // Frame type and length: 1 + up to 8 bytes when not last in the packet; take 3 (payloads
  // here fit in a 2-byte length).
  uint64_t byPeer = p->max_datagram_frame_size > 3 ? p->max_datagram_frame_size - 3 : 0;
  size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Short header: flags, destination ID, packet number up to 4 bytes; then the AEAD tag.
  size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
  size_t overhead = 1 + dcid + 4 + 16 + 3;
  size_t byPath = path > overhead ? path - overhead : 0;
  return static_cast<size_t>(std::min<uint64_t>(byPeer, byPath));
}

Error QuicConnection::sendDatagram(std::span<const uint8_t> prefix, std::span<const uint8_t> payload) {
  if (closed_) return closed_;
  if (prefix.size() + payload.size() > maxDatagramPayload()) return ErrDatagramTooLarge;
  if (datagrams_.size() >= kDatagramQueue) {
    ++datagramsDropped_;
    return nullptr;
  }
  if (spareDatagrams_.empty()) {
    datagrams_.emplace_back();
  } else {
    datagrams_.push_back(std::move(spareDatagrams_.back()));
    spareDatagrams_.pop_back();
  }
  auto& d = datagrams_.back();
  d.resize(prefix.size() + payload.size());
  std::copy(prefix.begin(), prefix.end(), d.begin());
  std::copy(payload.begin(), payload.end(), d.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  // Blocked by congestion: the next acknowledgement flushes.
  if (datagramsBlocked_) return nullptr;
  // A full batch goes at once; fewer wait for the writer to yield.
  if (datagrams_.size() >= kMaxSegments) {
    flush();
  } else {
    scheduleFlush();
  }
  return nullptr;
}

void QuicConnection::setDatagramGuard(int64_t stream, std::vector<uint8_t> bytes) {
  guardStream_ = stream;
  guardBytes_ = std::move(bytes);
}

Error QuicConnection::initiateKeyUpdate() {
  if (closed_) return closed_;
  if (!confirmed_) return makeError("quic: key update before the handshake is confirmed");
  int rv = ngtcp2_conn_initiate_key_update(conn_, now());
  if (rv != 0) return makeError(std::string("quic: key update: ") + ngtcp2_strerror(rv));
  flush();
  return nullptr;
}

void QuicConnection::close(uint64_t appCode, const std::string& reason) {
  if (closed_ || !conn_) return;
  // ngtcp2 may not write the close from inside its callbacks: the caller there finishes it
  // once ngtcp2 has returned.
  if (inNgtcp2_) {
    if (!pendingClose_) pendingClose_ = std::make_pair(appCode, reason);
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, appCode, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  sendClose(cc);
  QuicErrorInfo info;
  info.application = true;
  info.code = appCode;
  info.reason = reason;
  finishClose(makeQuicError(info));
}

std::string QuicConnection::alpn() const {
  const uint8_t* p = nullptr;
  unsigned len = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

bool QuicConnection::echAccepted() const { return ssl_ && SSL_ech_accepted(ssl_) == 1; }

std::string QuicConnection::serverName() const {
  const char* n = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
  return n ? n : "";
}

std::optional<QuicPeerParams> QuicConnection::peerParams() const {
  if (!conn_ || !peerParamsSet_) return std::nullopt;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p) return std::nullopt;
  QuicPeerParams out;
  out.maxDatagramFrameSize = p->max_datagram_frame_size;
  out.initialMaxStreamsBidi = p->initial_max_streams_bidi;
  out.initialMaxStreamsUni = p->initial_max_streams_uni;
  out.initialMaxStreamDataBidiLocal = p->initial_max_stream_data_bidi_local;
  out.initialMaxStreamDataBidiRemote = p->initial_max_stream_data_bidi_remote;
  out.initialMaxStreamDataUni = p->initial_max_stream_data_uni;
  out.initialMaxData = p->initial_max_data;
  out.maxIdleTimeout = std::chrono::nanoseconds(p->max_idle_timeout);
  out.maxUDPPayloadSize = p->max_udp_payload_size;
  return out;
}

std::optional<std::vector<uint8_t>> QuicConnection::exportKeyingMaterial(std::string_view label,
                                                                         size_t length) const {
  if (!ssl_ || !handshakeDone_) return std::nullopt;
  std::vector<uint8_t> out(length);
  if (SSL_export_keying_material(ssl_, out.data(), length, label.data(), label.size(), nullptr, 0, 0) != 1)
    return std::nullopt;
  return out;
}

}  // namespace nv::net
