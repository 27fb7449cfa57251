// Packet protection for ngtcp2 over BoringSSL: key schedule (RFC 9001 section 5), AEAD and
// header protection, key update, Retry integrity. Internal to core/net's QUIC connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

namespace nv::net::quiccrypto {

// AES-128-GCM with SHA-256: the Initial packets' context.
void initialContext(ngtcp2_crypto_ctx* ctx);
// The context of a negotiated TLS 1.3 cipher suite; false for an unknown one.
bool contextFor(const SSL_CIPHER* cipher, ngtcp2_crypto_ctx* ctx);

// Derives the Initial secrets from the client's first destination connection ID and
// installs both directions.
int installInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid* dcid, bool server);
// Same for the Initial keys of another version during compatible version negotiation.
int installVersionNegotiationKeys(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* dcid,
                                  bool server);
// Installs the keys of one direction derived from a TLS traffic secret.
int installSecret(ngtcp2_conn* conn, ngtcp2_crypto_level level, bool rx, const uint8_t* secret,
                  size_t secretLen);
// The Retry integrity AEAD, handed to ngtcp2_conn_set_retry_aead.
int setRetryAead(ngtcp2_conn* conn);
// The same AEAD and a context keyed for version 1, made once and shared, for a server that
// writes Retry packets; false when BoringSSL cannot make it.
bool retryAead(ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx** ctx);

// A random connection ID of len bytes.
void randomCid(ngtcp2_cid& cid, size_t len);

// ngtcp2 callbacks.
int encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
            const uint8_t* plaintext, size_t plaintextLen, const uint8_t* nonce, size_t nonceLen,
            const uint8_t* aad, size_t aadLen);
int decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
            const uint8_t* ciphertext, size_t ciphertextLen, const uint8_t* nonce, size_t nonceLen,
            const uint8_t* aad, size_t aadLen);
int hpMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hpCtx,
           const uint8_t* sample);
int updateKey(ngtcp2_conn* conn, uint8_t* rxSecret, uint8_t* txSecret,
              ngtcp2_crypto_aead_ctx* rxAeadCtx, uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAeadCtx,
              uint8_t* txIv, const uint8_t* currentRxSecret, const uint8_t* currentTxSecret,
              size_t secretLen, void* userData);
void deleteAeadCtx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* userData);
void deleteCipherCtx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* userData);
void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);

// ngtcp2 <-> BoringSSL encryption levels; their orders differ.
ngtcp2_crypto_level toNgtcp2(ssl_encryption_level_t level);
ssl_encryption_level_t toBoring(ngtcp2_crypto_level level);

}  // namespace nv::net::quiccrypto
