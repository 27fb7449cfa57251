// The ngtcp2 and BoringSSL callbacks of a QUIC connection: the TLS handshake carried in
// CRYPTO frames, packet keys, and the stream and datagram events handed to the connection.
#include "core/net/quic_glue.hpp"

#include <string>

#include <openssl/rand.h>

#include "core/net/quic_crypto.hpp"

namespace nv::net {

// Translates between ngtcp2, BoringSSL and a QuicConnection. CRYPTO frames go from ngtcp2 into
// TLS; what TLS answers, its secrets and its alerts, come back through the BoringSSL callbacks and
// are handed to ngtcp2, often while the ngtcp2 callback that drove TLS is still running. Stream
// and datagram events go on to the connection's handlers, and pendingClose_ makes these callbacks
// fail so that ngtcp2 stops processing. Success is 0 towards ngtcp2 but 1 towards BoringSSL. The
// crypto context and the peer's transport parameters are set once per connection, before the
// secrets that depend on them.
struct QuicConnection::Glue::Calls {
  // The cast checks nothing: the pointer given to ngtcp2, like the SSL's app data, must have been
  // stored as a QuicConnection*.
  static QuicConnection* of(void* user) { return static_cast<QuicConnection*>(user); }
  static QuicConnection* of(SSL* ssl) { return static_cast<QuicConnection*>(SSL_get_app_data(ssl)); }

  // Starts a client's handshake. The Initial keys come first, because the ClientHello that
  // SSL_do_handshake produces leaves in Initial packets.
  static int clientInitial(ngtcp2_conn* conn, void* user) {
    auto* self = of(user);
    if (quiccrypto::installInitialKeys(conn, ngtcp2_conn_get_dcid(conn), false) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    // The ClientHello carries the transport parameters, so TLS must have them before the handshake
    // starts.
    if (!setLocalParams(self)) return NGTCP2_ERR_CALLBACK_FAILURE;
    int rv = SSL_do_handshake(self->ssl_);
    if (rv <= 0) {
      int e = SSL_get_error(self->ssl_, rv);
      // WANT_READ is the normal result here: the ClientHello is written and TLS waits for the
      // server.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        self->noteTLSFailure();
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  // Derives from the destination ID the client chose, as the client does in clientInitial, so both
  // ends reach the same secrets; the last argument picks which one is for reading.
  static int recvClientInitial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
    return quiccrypto::installInitialKeys(conn, dcid, true) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int recvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                            size_t len, void* user) {
    auto* self = of(user);
    if (SSL_provide_quic_data(self->ssl_, quiccrypto::toBoring(level), data, len) != 1) return NGTCP2_ERR_CRYPTO;
    // While the handshake is open, new bytes drive it forward; later ones, such as session
    // tickets, go directly to the post-handshake step below.
    if (!ngtcp2_conn_get_handshake_completed(conn)) {
      int rv = SSL_do_handshake(self->ssl_);
      if (rv <= 0) {
        int e = SSL_get_error(self->ssl_, rv);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
        self->noteTLSFailure();
        return NGTCP2_ERR_CRYPTO;
      }
      // ngtcp2 cannot see the state of TLS and has to be told. Control then falls through, so
      // messages that follow the handshake in the same data are handled too.
      ngtcp2_conn_handshake_completed(conn);
    }
    if (SSL_process_quic_post_handshake(self->ssl_) != 1) {
      self->noteTLSFailure();
      return NGTCP2_ERR_CRYPTO;
    }
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = of(user);
    self->handshakeDone_ = true;
    self->handshakeWait_.cancel();
    self->handshakeIdle_.cancel();
    return 0;
  }

  // At a client, confirmation comes later than completion, with the server's HANDSHAKE_DONE frame,
  // hence a flag of its own.
  static int handshakeConfirmed(ngtcp2_conn*, void* user) {
    of(user)->confirmed_ = true;
    return 0;
  }

  // The client's next Initial is addressed to the Retry's source ID, and Initial secrets depend on
  // that address, so the old keys no longer fit.
  static int recvRetry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
    return quiccrypto::installInitialKeys(conn, &hd->scid, false) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int versionNegotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* dcid, void* user) {
    return quiccrypto::installVersionNegotiationKeys(conn, version, dcid, of(user)->server_) == 0
               ? 0
               : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                            size_t len, void* user, void*) {
    auto* self = of(user);
    if (self->pendingClose_) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Credit is only noted here, since this runs inside ngtcp2. With manualCredit_ nothing is
    // noted, and it is left to consume() to return the credit.
    if (!self->manualCredit_) self->consumed_.emplace_back(sid, len);
    if (self->onStreamData) self->onStreamData(sid, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    // The layer above closed the connection: nothing more of this packet is processed.
    return self->pendingClose_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  }

  // Frees sent data once acknowledged. Until then the chunks must stay in place, because ngtcp2
  // may read them again to retransmit.
  static int ackedStreamData(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*) {
    auto* self = of(user);
    auto it = self->sendStreams_.find(sid);
    if (it == self->sendStreams_.end()) return 0;
    auto& s = it->second;
    uint64_t upto = offset + len;
    // base is the stream offset of the first chunk kept, and only whole chunks go. With base 0,
    // chunks of 1000 and 500 bytes and upto 1200, the first is dropped and base becomes 1000; the
    // second ends at 1500 and stays.
    while (!s.chunks.empty() && s.base + s.chunks.front().size() <= upto) {
      s.base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    return 0;
  }

  static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* user, void*) {
    auto* self = of(user);
    self->sendStreams_.erase(sid);
    // Without an application error code the stream ended normally, and the layer above is not told
    // of a reset.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && self->onStreamReset) self->onStreamReset(sid, code);
    return self->pendingClose_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  }

  // A reset ends just the peer's sending half, so our queued data for the stream is kept.
  static int streamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user, void*) {
    auto* self = of(user);
    if (self->onStreamReset) self->onStreamReset(sid, code);
    return self->pendingClose_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  }

  // The peer will read no more, so what is queued for it is dropped. The layer above hears of it
  // through the same handler as a reset.
  static int streamStopSending(ngtcp2_conn*, int64_t sid, uint64_t code, void* user, void*) {
    auto* self = of(user);
    self->sendStreams_.erase(sid);
    if (self->onStreamReset) self->onStreamReset(sid, code);
    return self->pendingClose_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  }

  // Only lifts the mark that keeps the stream from being written; nothing is sent from inside the
  // callback.
  static int extendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
    auto* self = of(user);
    auto it = self->sendStreams_.find(sid);
    if (it != self->sendStreams_.end()) it->second.blocked = false;
    return 0;
  }

  static int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    auto* self = of(user);
    if (self->pendingClose_) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (self->onDatagram) self->onDatagram({data, len});
    return self->pendingClose_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  }

  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    RAND_bytes(cid->data, len);
    cid->datalen = len;
    RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int pathChallenge(ngtcp2_conn*, uint8_t* data, void*) {
    RAND_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN);
    return 0;
  }

  // BoringSSL's side.
  static int setSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const uint8_t* secret,
                       size_t len, bool rx) {
    auto* self = of(ssl);
    ngtcp2_crypto_level l = quiccrypto::toNgtcp2(level);
    if (l == NGTCP2_CRYPTO_LEVEL_EARLY) return 1;  // no 0-RTT
    // The first secret above the early level names the negotiated cipher. ngtcp2 needs its AEAD
    // and hash sizes before it can take any key of that suite.
    if (!self->ctxSet_) {
      ngtcp2_crypto_ctx ctx;
      if (!quiccrypto::contextFor(cipher, &ctx)) return 0;
      ngtcp2_conn_set_crypto_ctx(self->conn_, &ctx);
      self->ctxSet_ = true;
    }
    // The peer's transport parameters are readable once its handshake messages are in: the
    // server has the client's with the ClientHello, the client the server's with its flight.
    bool paramsNow = self->server_ ? l == NGTCP2_CRYPTO_LEVEL_HANDSHAKE && !rx
                                   : l == NGTCP2_CRYPTO_LEVEL_APPLICATION;
    // A client gets here twice, for the read and the write secret of the application level; the
    // flag makes the second pass skip the decoding.
    if (paramsNow && !self->peerParamsSet_) {
      const uint8_t* tp = nullptr;
      size_t tplen = 0;
      SSL_get_peer_quic_transport_params(ssl, &tp, &tplen);
      int drv = ngtcp2_conn_decode_remote_transport_params(self->conn_, tp, tplen);
      if (drv != 0) {
        self->tlsReason_ = std::string("tls: peer transport parameters: ") + ngtcp2_strerror(drv);
        return 0;
      }
      self->peerParamsSet_ = true;
    }
    if (quiccrypto::installSecret(self->conn_, l, rx, secret, len) != 0) {
      self->tlsReason_ = "tls: cannot install packet keys";
      return 0;
    }
    return 1;
  }
  static int setReadSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                           const uint8_t* secret, size_t len) {
    return setSecret(ssl, level, cipher, secret, len, true);
  }
  static int setWriteSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                            const uint8_t* secret, size_t len) {
    return setSecret(ssl, level, cipher, secret, len, false);
  }
  static int addHandshakeData(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data, size_t len) {
    auto* self = of(ssl);
    int rv = ngtcp2_conn_submit_crypto_data(self->conn_, quiccrypto::toNgtcp2(level), data, len);
    return rv == 0 ? 1 : 0;
  }
  // Nothing is left to flush: addHandshakeData has already given each piece to ngtcp2.
  static int flushFlight(SSL*) { return 1; }
  // QUIC has no alert records. The alert is stored for the closing error, where TLS failures are
  // coded as 0x100 plus the alert: 40 becomes 0x128.
  static int sendAlert(SSL* ssl, ssl_encryption_level_t, uint8_t alert) {
    auto* self = of(ssl);
    ngtcp2_conn_set_tls_alert(self->conn_, alert);
    return 1;
  }
};

bool QuicConnection::Glue::setLocalParams(QuicConnection* self) {
  uint8_t buf[512];
  auto n = ngtcp2_conn_encode_local_transport_params(self->conn_, buf, sizeof buf);
  if (n < 0) return false;
  return SSL_set_quic_transport_params(self->ssl_, buf, static_cast<size_t>(n)) == 1;
}

// The table is static because BoringSSL keeps the pointer instead of copying it. The entries are
// positional and must follow the field order of SSL_QUIC_METHOD.
const SSL_QUIC_METHOD* QuicConnection::Glue::method() {
  static const SSL_QUIC_METHOD m = {Calls::setReadSecret, Calls::setWriteSecret, Calls::addHandshakeData,
                                    Calls::flushFlight, Calls::sendAlert};
  return &m;
}

// Entries not set stay null, which ngtcp2 takes as absent. The two roles differ only in how the
// Initial keys come about, and only a client can receive a Retry.
ngtcp2_callbacks QuicConnection::Glue::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = Calls::recvClientInitial;
  } else {
    cb.client_initial = Calls::clientInitial;
    cb.recv_retry = Calls::recvRetry;
  }
  cb.recv_crypto_data = Calls::recvCryptoData;
  cb.handshake_completed = Calls::handshakeCompleted;
  cb.handshake_confirmed = Calls::handshakeConfirmed;
  cb.encrypt = quiccrypto::encrypt;
  cb.decrypt = quiccrypto::decrypt;
  cb.hp_mask = quiccrypto::hpMask;
  cb.recv_stream_data = Calls::recvStreamData;
  cb.acked_stream_data_offset = Calls::ackedStreamData;
  cb.stream_close = Calls::streamClose;
  cb.stream_reset = Calls::streamReset;
  cb.stream_stop_sending = Calls::streamStopSending;
  cb.extend_max_stream_data = Calls::extendMaxStreamData;
  cb.recv_datagram = Calls::recvDatagram;
  cb.rand = quiccrypto::rand;
  cb.get_new_connection_id = Calls::newConnectionId;
  cb.update_key = quiccrypto::updateKey;
  cb.delete_crypto_aead_ctx = quiccrypto::deleteAeadCtx;
  cb.delete_crypto_cipher_ctx = quiccrypto::deleteCipherCtx;
  cb.get_path_challenge_data = Calls::pathChallenge;
  cb.version_negotiation = Calls::versionNegotiation;
  return cb;
}

}  // namespace nv::net
