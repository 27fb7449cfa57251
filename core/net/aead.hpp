// AES-256-GCM in the combined form: the 12-byte nonce, the ciphertext, then the 16-byte tag.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace nv::net {

// The cipher's own error; callers pass it on unchanged.
class CipherError : public std::runtime_error {
 public:
  enum class Case {
    incorrectKeySize,        // a key that is not 32 bytes
    incorrectParameterSize,  // a box shorter than nonce and tag
    authenticationFailure,   // the tag does not match key, box and associated data
    underlying               // the library failed for another reason
  };
  CipherError(Case c, const std::string& what) : std::runtime_error(what), case_(c) {}
  Case kind() const { return case_; }

 private:
  Case case_;
};

inline constexpr size_t kGCMNonce = 12;
inline constexpr size_t kGCMTag = 16;

// Seals under a fresh random nonce; the box is 28 bytes longer than the plaintext.
std::vector<uint8_t> sealAES256GCM(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                                   std::span<const uint8_t> associated);
// Splits the combined box, then decrypts and authenticates it. Throws CipherError.
std::vector<uint8_t> openAES256GCM(std::span<const uint8_t> key, std::span<const uint8_t> box,
                                   std::span<const uint8_t> associated);

}  // namespace nv::net
