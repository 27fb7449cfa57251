/*
 * Validates client addresses without keeping state per client: all that the server must remember
 * travels in a sealed token. inspect() answers an Initial without a token with a Retry whose token
 * holds the time and both connection IDs, and when the client returns it, opens it and checks age,
 * layout and destination ID. Sealing and opening use one random key per guard, so a token is good
 * only at the object that made it.
 */
#include "core/net/quic_retry.hpp"

#include <ngtcp2/ngtcp2.h>
#include <openssl/aead.h>
#include <openssl/rand.h>

#include "core/net/quic_crypto.hpp"

namespace nv::net {

using udp = boost::asio::ip::udp;

namespace {

constexpr uint8_t kRetryTokenMark = 0x52;  // tells our Retry tokens from anything else
// The nonce length of AES-GCM.
constexpr size_t kTokenNonce = 12;

// The address and port a token is bound to.
std::vector<uint8_t> addressBytes(const udp::endpoint& e) {
  std::vector<uint8_t> out;
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    out.assign(b.begin(), b.end());
  } else {
    auto b = e.address().to_v6().to_bytes();
    out.assign(b.begin(), b.end());
  }
  // High byte first: port 443 gives 1, 187. An IPv4 endpoint makes 6 bytes, an IPv6 one 18, so a
  // client must appear in the same address form both times.
  out.push_back(static_cast<uint8_t>(e.port() >> 8));
  out.push_back(static_cast<uint8_t>(e.port()));
  return out;
}

uint64_t wallNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

QuicRetryGuard::QuicRetryGuard(std::chrono::nanoseconds lifetime) : lifetime_(lifetime) {
  uint8_t key[16];
  RAND_bytes(key, sizeof key);
  // If this fails, key_ is null; seal() and open() then return nothing and inspect() drops the
  // packets that need them.
  key_ = EVP_AEAD_CTX_new(EVP_aead_aes_128_gcm(), key, sizeof key, EVP_AEAD_DEFAULT_TAG_LENGTH);
  // The context has its own copy of the key. Unlike a plain memset, this wipe is not optimized
  // away.
  OPENSSL_cleanse(key, sizeof key);
}

QuicRetryGuard::~QuicRetryGuard() {
  if (key_) EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX*>(key_));
}

std::vector<uint8_t> QuicRetryGuard::seal(const std::vector<uint8_t>& plain, const udp::endpoint& from) const {
  auto* ctx = static_cast<EVP_AEAD_CTX*>(key_);
  // Mark, nonce, ciphertext, tag. With an 8-byte original ID and an 18-byte Retry ID the plaintext
  // is 8+1+8+1+18 = 36 bytes and the token 1+12+36+16 = 65.
  std::vector<uint8_t> out(1 + kTokenNonce + plain.size() + EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm()));
  out[0] = kRetryTokenMark;
  RAND_bytes(out.data() + 1, kTokenNonce);
  auto aad = addressBytes(from);
  size_t n = 0;
  if (!ctx || EVP_AEAD_CTX_seal(ctx, out.data() + 1 + kTokenNonce, &n, out.size() - 1 - kTokenNonce,
                                out.data() + 1, kTokenNonce, plain.data(), plain.size(), aad.data(),
                                aad.size()) != 1)
    return {};
  out.resize(1 + kTokenNonce + n);
  return out;
}

std::optional<std::vector<uint8_t>> QuicRetryGuard::open(std::span<const uint8_t> token,
                                                        const udp::endpoint& from) const {
  auto* ctx = static_cast<EVP_AEAD_CTX*>(key_);
  // The length check also keeps sealedLen below from wrapping around.
  if (!ctx || token.size() < 1 + kTokenNonce || token[0] != kRetryTokenMark) return std::nullopt;
  auto aad = addressBytes(from);
  std::vector<uint8_t> plain(token.size());
  size_t n = 0;
  const uint8_t* sealed = token.data() + 1 + kTokenNonce;
  size_t sealedLen = token.size() - 1 - kTokenNonce;
  if (EVP_AEAD_CTX_open(ctx, plain.data(), &n, plain.size(), token.data() + 1, kTokenNonce, sealed, sealedLen,
                        aad.data(), aad.size()) != 1)
    return std::nullopt;
  plain.resize(n);
  return plain;
}

// Token plaintext: the time it was made (8 bytes), then the original destination ID and the
// Retry's source ID, each with a length byte.
QuicRetryGuard::Decision QuicRetryGuard::inspect(std::span<const uint8_t> packet, const udp::endpoint& from) const {
  Decision d;
  ngtcp2_pkt_hd hd;
  // The verdict starts as drop, so every early return drops the packet.
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return d;
  if (hd.token.len == 0) {
    ngtcp2_cid scid;
    // This ID becomes the Retry's source ID, and the client has to use it as the destination of
    // its next Initial.
    quiccrypto::randomCid(scid, 18);
    std::vector<uint8_t> plain(8);
    uint64_t t = wallNanos();
    for (int i = 0; i < 8; ++i) plain[static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (56 - 8 * i));
    plain.push_back(static_cast<uint8_t>(hd.dcid.datalen));
    plain.insert(plain.end(), hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
    plain.push_back(static_cast<uint8_t>(scid.datalen));
    plain.insert(plain.end(), scid.data, scid.data + scid.datalen);
    auto token = seal(plain, from);
    ngtcp2_crypto_aead aead;
    const ngtcp2_crypto_aead_ctx* actx = nullptr;
    if (token.empty() || !quiccrypto::retryAead(&aead, &actx)) return d;
    std::vector<uint8_t> out(1500);
    // The client's source ID becomes the destination. The original destination ID is not sent in
    // the clear but enters the integrity tag, by which the client knows the Retry answers its own
    // packet.
    auto n = ngtcp2_pkt_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                    token.size(), quiccrypto::encrypt, &aead, actx);
    if (n <= 0) return d;
    out.resize(static_cast<size_t>(n));
    d.verdict = Verdict::retry;
    d.retryPacket = std::move(out);
    return d;
  }
  auto plain = open({hd.token.base, hd.token.len}, from);
  if (!plain || plain->size() < 8 + 1) return d;
  uint64_t made = 0;
  for (size_t i = 0; i < 8; ++i) made = made << 8 | (*plain)[i];
  uint64_t t = wallNanos();
  // The first test keeps the unsigned subtraction from wrapping; it also drops tokens made before
  // the clock was set back. With a lifetime of 10 s, a token 9 s old passes and one 11 s old does
  // not.
  if (made > t || t - made > static_cast<uint64_t>(lifetime_.count())) return d;
  size_t off = 8;
  // Reads one length byte and that many bytes, moving off past them; a length of zero gives an
  // empty ID. In the 36-byte example off goes from 8 to 17 to 36.
  auto take = [&](std::vector<uint8_t>& cid) {
    if (off >= plain->size()) return false;
    size_t len = (*plain)[off++];
    if (len > NGTCP2_MAX_CIDLEN || off + len > plain->size()) return false;
    cid.assign(plain->begin() + static_cast<std::ptrdiff_t>(off), plain->begin() + static_cast<std::ptrdiff_t>(off + len));
    off += len;
    return true;
  };
  // Leftover bytes are refused as well. The proof may already be filled when the verdict is drop,
  // so callers must look at the verdict first.
  if (!take(d.proof.originalDcid) || !take(d.proof.retryScid) || off != plain->size()) return d;
  // The client must address the connection ID the Retry gave it.
  if (d.proof.retryScid != std::vector<uint8_t>(hd.dcid.data, hd.dcid.data + hd.dcid.datalen)) return d;
  d.verdict = Verdict::accept;
  return d;
}

}  // namespace nv::net
