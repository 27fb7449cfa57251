/*
 * Thin, stateless wrappers that hand spans and arrays to BoringSSL.
 */
#include "core/net/crypto.hpp"

#include <openssl/base.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/siphash.h>

#ifndef OPENSSL_IS_BORINGSSL
#error "core/net must be built against BoringSSL, not OpenSSL"
#endif

namespace nv::net {

bool randomBytes(std::span<uint8_t> out) { return RAND_bytes(out.data(), out.size()) == 1; }

Digest sha256(std::span<const uint8_t> data) {
  // Left uninitialised because SHA256 fills all 32 bytes.
  Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// The 128-bit key goes in as two 64-bit words, so swapping them gives a different hash.
uint64_t keyedHash(const std::array<uint64_t, 2>& key, std::span<const uint8_t> data) {
  return SIPHASH_24(key.data(), data.data(), data.size());
}

void initCrypto() { CRYPTO_library_init(); }

}  // namespace nv::net
