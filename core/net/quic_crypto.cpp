/*
 * Derives QUIC packet-protection keys with BoringSSL and hands them to ngtcp2 as opaque native
 * handles. A secret is expanded into key, IV and header-protection key, which become cipher
 * contexts and are installed on the connection; ngtcp2 later passes those contexts back to
 * encrypt, decrypt and hpMask. Initial keys come from a connection ID and a per-version salt,
 * later ones from TLS secrets, and updateKey rolls 1-RTT secrets forward. A context belongs to
 * this code until an install succeeds, then to ngtcp2, which gives it up through the delete
 * callbacks. The connection's crypto context has to be set before installSecret or updateKey,
 * since both read the cipher and hash from it.
 */
#include "core/net/quic_crypto.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/rand.h>

#ifndef OPENSSL_IS_BORINGSSL
#error "core/net's QUIC glue needs BoringSSL"
#endif

namespace nv::net::quiccrypto {
namespace {

// Header-protection cipher kinds; ngtcp2 only passes the address around.
enum HpKind : int { hpAes128 = 1, hpAes256 = 2, hpChaCha = 3 };
// These need static storage: their addresses become the hp native_handle, and newHpCtx reads the
// kind back through that pointer when keys are made.
const int kHpAes128 = hpAes128;
const int kHpAes256 = hpAes256;
const int kHpChaCha = hpChaCha;

// State behind a header-protection handle. The kind decides which member is valid: the expanded
// AES schedule for both AES kinds, the raw 32-byte key for ChaCha.
struct HpContext {
  int kind = 0;
  AES_KEY aes{};
  uint8_t key[32]{};
};

// Both salts must stay 20 bytes long, because deriveInitial passes that length as a literal.
constexpr uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kInitialSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// The const that contextFor casts away to fit ngtcp2's void pointer is put back here; the AEAD and
// digest objects are BoringSSL's static ones and are not freed.
const EVP_AEAD* aeadOf(const ngtcp2_crypto_aead* a) {
  return static_cast<const EVP_AEAD*>(a->native_handle);
}
const EVP_MD* mdOf(const ngtcp2_crypto_md* m) { return static_cast<const EVP_MD*>(m->native_handle); }

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expandLabel(uint8_t* out, size_t outLen, const EVP_MD* md, const uint8_t* secret,
                 size_t secretLen, std::string_view label) {
  // Room for a two-byte length, a label length byte, at most 255 label bytes and the empty
  // context's length byte. With the six-byte prefix, a label may have at most 249 characters; that
  // is not checked.
  uint8_t info[2 + 1 + 255 + 1];
  size_t n = 0;
  // For "quic key" and 16 output bytes this builds 00 10, 0e (6 + 8 = 14), "tls13 quic key" and
  // 00: 18 bytes in all.
  info[n++] = static_cast<uint8_t>(outLen >> 8);
  info[n++] = static_cast<uint8_t>(outLen);
  info[n++] = static_cast<uint8_t>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  return HKDF_expand(out, outLen, md, secret, secretLen, info, n) == 1;
}

// The labels differ in QUIC v2 (RFC 9369).
struct Labels {
  std::string_view key, iv, hp, ku;
};
// A version other than v2 gets the v1 labels. Both ends must use the same set, or their keys
// differ and no packet decrypts.
Labels labelsFor(uint32_t version) {
  if (version == 0x6b3343cf) return {"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};
  return {"quic key", "quic iv", "quic hp", "quic ku"};
}

// The negotiated version reads as 0 until it is settled; until then the version the client chose
// decides the labels.
uint32_t versionOf(ngtcp2_conn* conn) {
  uint32_t v = ngtcp2_conn_get_negotiated_version(conn);
  return v ? v : ngtcp2_conn_get_client_chosen_version(conn);
}

// QUIC's IV is the AEAD's nonce length but no less than 8 bytes. The three AEADs used here have
// 12-byte nonces, which fit the 16-byte IV buffers.
size_t ivLen(const EVP_AEAD* aead) { return std::max<size_t>(8, EVP_AEAD_nonce_length(aead)); }

// On failure the handle is left null, so callers can pass the context to freeAead whether or not
// it was made.
bool newAeadCtx(ngtcp2_crypto_aead_ctx* out, const EVP_AEAD* aead, const uint8_t* key) {
  EVP_AEAD_CTX* c = EVP_AEAD_CTX_new(aead, key, EVP_AEAD_key_length(aead), EVP_AEAD_DEFAULT_TAG_LENGTH);
  out->native_handle = c;
  return c != nullptr;
}

// The new HpContext belongs to out until freeHp. The key must hold 16 bytes for AES-128 and 32 for
// the other kinds; AES_set_encrypt_key takes the size in bits, 128 or 256, and returns 0 on
// success.
bool newHpCtx(ngtcp2_crypto_cipher_ctx* out, const ngtcp2_crypto_cipher* hp, const uint8_t* key) {
  auto* h = new HpContext;
  h->kind = *static_cast<const int*>(hp->native_handle);
  size_t len = h->kind == hpAes128 ? 16 : 32;
  if (h->kind == hpChaCha) {
    std::memcpy(h->key, key, 32);
  } else if (AES_set_encrypt_key(key, static_cast<unsigned>(len * 8), &h->aes) != 0) {
    delete h;
    out->native_handle = nullptr;
    return false;
  }
  out->native_handle = h;
  return true;
}

// Clearing the handle makes a second call harmless, which the shared clean-up paths rely on for
// contexts that were never created.
void freeAead(ngtcp2_crypto_aead_ctx* c) {
  if (c->native_handle) EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX*>(c->native_handle));
  c->native_handle = nullptr;
}
void freeHp(ngtcp2_crypto_cipher_ctx* c) {
  if (c->native_handle) {
    auto* h = static_cast<HpContext*>(c->native_handle);
    // The key schedule or raw key is wiped before the memory goes back to the heap.
    OPENSSL_cleanse(h, sizeof *h);
    delete h;
  }
  c->native_handle = nullptr;
}

// key, iv and header-protection key of one secret.
struct Material {
  uint8_t key[32];
  uint8_t iv[16];
  uint8_t hp[32];
  size_t keyLen, ivLen;
  ~Material() { OPENSSL_cleanse(this, sizeof *this); }
};

// The header-protection key has the AEAD key's length, which holds for the three suites: 16, 32
// and 32 bytes. With withHp false, m.hp stays uninitialised and must not be read.
bool deriveMaterial(Material& m, const ngtcp2_crypto_ctx& ctx, const uint8_t* secret,
                    size_t secretLen, uint32_t version, bool withHp) {
  const EVP_AEAD* aead = aeadOf(&ctx.aead);
  const EVP_MD* md = mdOf(&ctx.md);
  Labels l = labelsFor(version);
  m.keyLen = EVP_AEAD_key_length(aead);
  m.ivLen = ivLen(aead);
  if (!expandLabel(m.key, m.keyLen, md, secret, secretLen, l.key)) return false;
  if (!expandLabel(m.iv, m.ivLen, md, secret, secretLen, l.iv)) return false;
  if (withHp && !expandLabel(m.hp, m.keyLen, md, secret, secretLen, l.hp)) return false;
  return true;
}

// There is deliberately no freeing destructor: after a successful install ngtcp2 owns the
// contexts, and freeing them here as well would be a double free. Failure paths call release()
// themselves.
struct InitialKeys {
  ngtcp2_crypto_aead_ctx rx{}, tx{};
  ngtcp2_crypto_cipher_ctx rxHp{}, txHp{};
  uint8_t rxIv[16], txIv[16];
  size_t ivLen = 0;
  void release() {
    freeAead(&rx);
    freeAead(&tx);
    freeHp(&rxHp);
    freeHp(&txHp);
  }
};

// Both directions' secrets come from the connection ID and the version's salt, so either end can
// compute them before TLS has produced anything. On false, k holds nothing to free.
bool deriveInitial(InitialKeys& k, uint32_t version, const ngtcp2_cid* dcid, bool server) {
  ngtcp2_crypto_ctx ctx;
  initialContext(&ctx);
  const EVP_MD* md = mdOf(&ctx.md);
  const uint8_t* salt = version == 0x6b3343cf ? kInitialSaltV2 : kInitialSaltV1;
  uint8_t initial[32];
  size_t initialLen = 0;
  if (HKDF_extract(initial, &initialLen, md, dcid->data, dcid->datalen, salt, 20) != 1) return false;
  uint8_t client[32], serverSecret[32];
  if (!expandLabel(client, 32, md, initial, initialLen, "client in") ||
      !expandLabel(serverSecret, 32, md, initial, initialLen, "server in"))
    return false;
  Material rx, tx;
  // Each side reads with the other's secret: a server receives under "client in" and sends under
  // "server in", a client the reverse.
  const uint8_t* rxs = server ? client : serverSecret;
  const uint8_t* txs = server ? serverSecret : client;
  bool ok = deriveMaterial(rx, ctx, rxs, 32, version, true) && deriveMaterial(tx, ctx, txs, 32, version, true);
  // The wipe comes before the test of ok, so the secrets are cleared whether or not the expansion
  // worked.
  OPENSSL_cleanse(initial, sizeof initial);
  OPENSSL_cleanse(client, sizeof client);
  OPENSSL_cleanse(serverSecret, sizeof serverSecret);
  if (!ok) return false;
  const EVP_AEAD* aead = aeadOf(&ctx.aead);
  // Evaluation stops at the first failure; handles not reached are still null from their
  // initialisers, so release() frees just what was made.
  if (!newAeadCtx(&k.rx, aead, rx.key) || !newAeadCtx(&k.tx, aead, tx.key) ||
      !newHpCtx(&k.rxHp, &ctx.hp, rx.hp) || !newHpCtx(&k.txHp, &ctx.hp, tx.hp)) {
    k.release();
    return false;
  }
  // The IVs are copied out because rx and tx are wiped on return.
  std::memcpy(k.rxIv, rx.iv, rx.ivLen);
  std::memcpy(k.txIv, tx.iv, tx.ivLen);
  k.ivLen = rx.ivLen;
  return true;
}

}  // namespace

// Initial packets use AES-128-GCM with SHA-256 whatever suite TLS picks later. The limits are
// packet counts: 2^23 is 8,388,608 packets encrypted under one key.
void initialContext(ngtcp2_crypto_ctx* ctx) {
  *ctx = {};
  ctx->aead.native_handle = const_cast<EVP_AEAD*>(EVP_aead_aes_128_gcm());
  ctx->aead.max_overhead = EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm());
  ctx->md.native_handle = const_cast<EVP_MD*>(EVP_sha256());
  ctx->hp.native_handle = const_cast<int*>(&kHpAes128);
  ctx->max_encryption = uint64_t{1} << 23;
  ctx->max_decryption_failure = uint64_t{1} << 52;
}

// Maps a TLS 1.3 suite number to ngtcp2's description of it. An unknown suite returns false with
// ctx zeroed, and such a context must not be used to derive keys.
bool contextFor(const SSL_CIPHER* cipher, ngtcp2_crypto_ctx* ctx) {
  *ctx = {};
  const EVP_AEAD* aead = nullptr;
  switch (SSL_CIPHER_get_protocol_id(cipher)) {
    case 0x1301:
      aead = EVP_aead_aes_128_gcm();
      ctx->md.native_handle = const_cast<EVP_MD*>(EVP_sha256());
      ctx->hp.native_handle = const_cast<int*>(&kHpAes128);
      ctx->max_encryption = uint64_t{1} << 23;
      ctx->max_decryption_failure = uint64_t{1} << 52;
      break;
    case 0x1302:
      aead = EVP_aead_aes_256_gcm();
      // SHA-384 makes this suite's secrets 48 bytes rather than 32, which is why secret lengths
      // are passed along instead of assumed.
      ctx->md.native_handle = const_cast<EVP_MD*>(EVP_sha384());
      ctx->hp.native_handle = const_cast<int*>(&kHpAes256);
      ctx->max_encryption = uint64_t{1} << 23;
      ctx->max_decryption_failure = uint64_t{1} << 52;
      break;
    case 0x1303:
      aead = EVP_aead_chacha20_poly1305();
      ctx->md.native_handle = const_cast<EVP_MD*>(EVP_sha256());
      ctx->hp.native_handle = const_cast<int*>(&kHpChaCha);
      // ChaCha20-Poly1305 has the opposite balance to GCM: a far higher encryption limit, but
      // fewer failed decryptions allowed, 2^36 against 2^52.
      ctx->max_encryption = uint64_t{1} << 62;
      ctx->max_decryption_failure = uint64_t{1} << 36;
      break;
    default:
      return false;
  }
  ctx->aead.native_handle = const_cast<EVP_AEAD*>(aead);
  ctx->aead.max_overhead = EVP_AEAD_max_overhead(aead);
  return true;
}

// Uses the version the client chose, since Initial keys are needed before a version is negotiated.
// Returns 0, or -1 with the contexts freed.
int installInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid* dcid, bool server) {
  ngtcp2_crypto_ctx ctx;
  initialContext(&ctx);
  ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);
  InitialKeys k;
  uint32_t version = ngtcp2_conn_get_client_chosen_version(conn);
  if (!deriveInitial(k, version, dcid, server)) return -1;
  if (ngtcp2_conn_install_initial_key(conn, &k.rx, k.rxIv, &k.rxHp, &k.tx, k.txIv, &k.txHp, k.ivLen) != 0) {
    k.release();
    return -1;
  }
  return 0;
}

// Here the version is an argument, as these Initial keys are for the version being negotiated,
// which can differ from the client's first choice and so need another salt and other labels.
int installVersionNegotiationKeys(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* dcid,
                                  bool server) {
  InitialKeys k;
  if (!deriveInitial(k, version, dcid, server)) return -1;
  if (ngtcp2_conn_install_vneg_initial_key(conn, version, &k.rx, k.rxIv, &k.rxHp, &k.tx, k.txIv,
                                           &k.txHp, k.ivLen) != 0) {
    k.release();
    return -1;
  }
  return 0;
}

// Installs one direction of one level. Any level but handshake is treated as 1-RTT, so initial and
// early must not be passed.
int installSecret(ngtcp2_conn* conn, ngtcp2_crypto_level level, bool rx, const uint8_t* secret,
                  size_t secretLen) {
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  Material m;
  if (!deriveMaterial(m, *ctx, secret, secretLen, versionOf(conn), true))
    return -1;
  ngtcp2_crypto_aead_ctx aeadCtx{};
  ngtcp2_crypto_cipher_ctx hpCtx{};
  if (!newAeadCtx(&aeadCtx, aeadOf(&ctx->aead), m.key) || !newHpCtx(&hpCtx, &ctx->hp, m.hp)) {
    freeAead(&aeadCtx);
    freeHp(&hpCtx);
    return -1;
  }
  int rv;
  if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) {
    rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn, &aeadCtx, m.iv, m.ivLen, &hpCtx)
            : ngtcp2_conn_install_tx_handshake_key(conn, &aeadCtx, m.iv, m.ivLen, &hpCtx);
  } else {
    // The 1-RTT calls also take the secret itself: ngtcp2 keeps it and gives it to updateKey as
    // the current secret. Handshake keys are never updated and need none.
    rv = rx ? ngtcp2_conn_install_rx_key(conn, secret, secretLen, &aeadCtx, m.iv, m.ivLen, &hpCtx)
            : ngtcp2_conn_install_tx_key(conn, secret, secretLen, &aeadCtx, m.iv, m.ivLen, &hpCtx);
  }
  // A refused install leaves both contexts ours, so they are freed here; after success they must
  // not be touched.
  if (rv != 0) {
    freeAead(&aeadCtx);
    freeHp(&hpCtx);
    return -1;
  }
  return 0;
}

// Makes a fresh context for each connection, because the connection takes it over and later
// deletes it. The shared one from retryAead must not be given away like this.
int setRetryAead(ngtcp2_conn* conn) {
  static const uint8_t key[] = NGTCP2_RETRY_KEY_V1;
  ngtcp2_crypto_aead aead{const_cast<EVP_AEAD*>(EVP_aead_aes_128_gcm()),
                          EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm())};
  ngtcp2_crypto_aead_ctx ctx{};
  if (!newAeadCtx(&ctx, EVP_aead_aes_128_gcm(), key)) return -1;
  ngtcp2_conn_set_retry_aead(conn, &aead, &ctx);
  return 0;
}

bool retryAead(ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx** ctx) {
  // Built once, on first use, and kept for the life of the process; initialisation of a local
  // static is thread-safe. Callers borrow it and must not free it. If creation fails, the null
  // result sticks and later calls return false too.
  static const ngtcp2_crypto_aead_ctx* shared = [] {
    static const uint8_t key[] = NGTCP2_RETRY_KEY_V1;
    static ngtcp2_crypto_aead_ctx c{};
    return newAeadCtx(&c, EVP_aead_aes_128_gcm(), key) ? &c : nullptr;
  }();
  *aead = {const_cast<EVP_AEAD*>(EVP_aead_aes_128_gcm()), EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm())};
  *ctx = shared;
  return shared != nullptr;
}

// dest needs room for the plaintext plus the tag: with a 16-byte overhead, 1200 bytes become 1216.
int encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
            const uint8_t* plaintext, size_t plaintextLen, const uint8_t* nonce, size_t nonceLen,
            const uint8_t* aad, size_t aadLen) {
  size_t outLen = 0;
  auto* c = static_cast<EVP_AEAD_CTX*>(aeadCtx->native_handle);
  if (EVP_AEAD_CTX_seal(c, dest, &outLen, plaintextLen + aead->max_overhead, nonce, nonceLen,
                        plaintext, plaintextLen, aad, aadLen) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// A failed open returns NGTCP2_ERR_DECRYPT rather than a callback failure: ngtcp2 can then discard
// a forged or damaged packet, where a callback failure would end the connection.
int decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
            const uint8_t* ciphertext, size_t ciphertextLen, const uint8_t* nonce, size_t nonceLen,
            const uint8_t* aad, size_t aadLen) {
  (void)aead;
  size_t outLen = 0;
  auto* c = static_cast<EVP_AEAD_CTX*>(aeadCtx->native_handle);
  if (EVP_AEAD_CTX_open(c, dest, &outLen, ciphertextLen, nonce, nonceLen, ciphertext,
                        ciphertextLen, aad, aadLen) != 1)
    return NGTCP2_ERR_DECRYPT;
  return 0;
}

int hpMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hpCtx,
           const uint8_t* sample) {
  (void)hp;
  auto* h = static_cast<const HpContext*>(hpCtx->native_handle);
  // AES writes a whole 16-byte block, so the mask is built here and just the NGTCP2_HP_MASKLEN
  // bytes that are needed go to dest.
  uint8_t mask[16];
  if (h->kind == hpChaCha) {
    static const uint8_t zeros[NGTCP2_HP_MASKLEN] = {};
    // The 16-byte sample splits into a little-endian block counter and a 12-byte nonce: first
    // bytes 00 01 00 00 give counter 256. Encrypting zeros yields the bare keystream as mask.
    uint32_t counter = uint32_t{sample[0]} | uint32_t{sample[1]} << 8 | uint32_t{sample[2]} << 16 |
                       uint32_t{sample[3]} << 24;
    CRYPTO_chacha_20(mask, zeros, NGTCP2_HP_MASKLEN, h->key, sample + 4, counter);
  } else {
    AES_encrypt(sample, mask, &h->aes);
  }
  std::memcpy(dest, mask, NGTCP2_HP_MASKLEN);
  return 0;
}

// Steps both secrets forward with the "ku" label, then derives new keys and IVs from the results.
// ngtcp2 keeps the new secrets as the input for the next update.
int updateKey(ngtcp2_conn* conn, uint8_t* rxSecret, uint8_t* txSecret,
              ngtcp2_crypto_aead_ctx* rxAeadCtx, uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txAeadCtx,
              uint8_t* txIv, const uint8_t* currentRxSecret, const uint8_t* currentTxSecret,
              size_t secretLen, void* userData) {
  (void)userData;
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  const EVP_MD* md = mdOf(&ctx->md);
  Labels l = labelsFor(versionOf(conn));
  if (!expandLabel(rxSecret, secretLen, md, currentRxSecret, secretLen, l.ku) ||
      !expandLabel(txSecret, secretLen, md, currentTxSecret, secretLen, l.ku))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  Material rx, tx;
  uint32_t version = versionOf(conn);
  // No header-protection key is derived: QUIC keeps the same one across key updates.
  if (!deriveMaterial(rx, *ctx, rxSecret, secretLen, version, false) ||
      !deriveMaterial(tx, *ctx, txSecret, secretLen, version, false))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  ngtcp2_crypto_aead_ctx r{}, t{};
  // Both contexts are built in locals and handed out together, so a failure gives ngtcp2 no
  // context that would need freeing.
  if (!newAeadCtx(&r, aeadOf(&ctx->aead), rx.key) || !newAeadCtx(&t, aeadOf(&ctx->aead), tx.key)) {
    freeAead(&r);
    freeAead(&t);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  *rxAeadCtx = r;
  *txAeadCtx = t;
  std::memcpy(rxIv, rx.iv, rx.ivLen);
  std::memcpy(txIv, tx.iv, tx.ivLen);
  return 0;
}

void deleteAeadCtx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) { freeAead(ctx); }
void deleteCipherCtx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) { freeHp(ctx); }

// The result can be ignored because BoringSSL's RAND_bytes aborts the process rather than return
// without random bytes.
void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, len); }

// The two enums are mapped by name, not cast, so their numeric values need not agree; toBoring is
// the inverse.
ngtcp2_crypto_level toNgtcp2(ssl_encryption_level_t level) {
  switch (level) {
    case ssl_encryption_initial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case ssl_encryption_early_data:
      return NGTCP2_CRYPTO_LEVEL_EARLY;
    case ssl_encryption_handshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    default:
      return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
}

ssl_encryption_level_t toBoring(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return ssl_encryption_initial;
    case NGTCP2_CRYPTO_LEVEL_EARLY:
      return ssl_encryption_early_data;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return ssl_encryption_handshake;
    default:
      return ssl_encryption_application;
  }
}

// len must not exceed NGTCP2_MAX_CIDLEN, 20 bytes, the size of the array inside ngtcp2_cid; it is
// not checked.
void randomCid(ngtcp2_cid& cid, size_t len) {
  cid.datalen = len;
  RAND_bytes(cid.data, len);
}

}  // namespace nv::net::quiccrypto
