/*
 * Seals and opens AES-256-GCM boxes through BoringSSL's one-shot AEAD calls. Each call builds its
 * own Context, which checks the key and frees the cipher state however the call ends, so nothing
 * is shared between calls. Sealing lays nonce, ciphertext and tag into one buffer, and opening
 * takes the same layout apart. Failures leave as CipherError.
 */
#include "core/net/aead.hpp"

#include <openssl/aead.h>
#include <openssl/base.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#ifndef OPENSSL_IS_BORINGSSL
#error "core/net must be built against BoringSSL, not OpenSSL"
#endif

namespace nv::net {
namespace {

// One AES-256-GCM context for one call, released on every path.
class Context {
 public:
  explicit Context(std::span<const uint8_t> key) {
    if (key.size() != 32) throw CipherError(CipherError::Case::incorrectKeySize, "AES-256-GCM needs a 32-byte key");
    EVP_AEAD_CTX_zero(&ctx_);
    if (EVP_AEAD_CTX_init(&ctx_, EVP_aead_aes_256_gcm(), key.data(), key.size(), kGCMTag, nullptr) != 1)
      throw CipherError(CipherError::Case::underlying, "AES-256-GCM could not be set up");
  }
  ~Context() { EVP_AEAD_CTX_cleanup(&ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  EVP_AEAD_CTX* get() { return &ctx_; }

 private:
  EVP_AEAD_CTX ctx_;
};

}  // namespace

std::vector<uint8_t> sealAES256GCM(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                                   std::span<const uint8_t> associated) {
  Context ctx(key);
  // Sized once for all three parts: a 10-byte plaintext gives 12 + 10 + 16 = 38 bytes. The nonce
  // is drawn straight into the front, and the seal call writes behind it.
  std::vector<uint8_t> box(kGCMNonce + plaintext.size() + kGCMTag);
  if (RAND_bytes(box.data(), kGCMNonce) != 1)
    throw CipherError(CipherError::Case::underlying, "no random nonce for AES-256-GCM");
  size_t written = 0;
  if (EVP_AEAD_CTX_seal(ctx.get(), box.data() + kGCMNonce, &written, box.size() - kGCMNonce, box.data(), kGCMNonce,
                        plaintext.data(), plaintext.size(), associated.data(), associated.size()) != 1 ||
      written != plaintext.size() + kGCMTag)
    throw CipherError(CipherError::Case::underlying, "AES-256-GCM sealing failed");
  return box;
}

std::vector<uint8_t> openAES256GCM(std::span<const uint8_t> key, std::span<const uint8_t> box,
                                   std::span<const uint8_t> associated) {
  // Must come before the subtraction that sizes plain, which would wrap around for a shorter box.
  // Exactly 28 bytes is allowed and stands for an empty plaintext.
  if (box.size() < kGCMNonce + kGCMTag)
    throw CipherError(CipherError::Case::incorrectParameterSize, "the sealed box is shorter than nonce and tag");
  Context ctx(key);
  std::vector<uint8_t> plain(box.size() - kGCMNonce - kGCMTag);
  size_t written = 0;
  // The input after the nonce is ciphertext and tag together, because this call expects the tag at
  // the end.
  if (EVP_AEAD_CTX_open(ctx.get(), plain.data(), &written, plain.size(), box.data(), kGCMNonce, box.data() + kGCMNonce,
                        box.size() - kGCMNonce, associated.data(), associated.size()) != 1) {
    // A refused tag is an answer, not a library fault: leave nothing queued for later calls.
    ERR_clear_error();
    throw CipherError(CipherError::Case::authenticationFailure, "the sealed box does not authenticate");
  }
  plain.resize(written);
  return plain;
}

}  // namespace nv::net
