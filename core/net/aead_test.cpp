// AES-256-GCM in the combined form against a published test vector, and its refusals.
#include "core/net/aead.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nv::net {
namespace {

// Reads two digits per byte, so "feed" becomes 0xfe, 0xed. A lone last digit is dropped.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Gives nullopt when f does not throw, so a missing refusal fails the comparison. Exceptions of
// other types pass through.
template <class F>
std::optional<CipherError::Case> failure(F&& f) {
  try {
    f();
  } catch (const CipherError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// Test case 16 of McGrew and Viega's published GCM vectors: 256-bit key, 96-bit nonce, associated data.
const auto kKey = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const auto kPlain = hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
const auto kAssociated = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
// By line: 12 bytes of nonce, 60 of ciphertext in two lines, 16 of tag, 88 in all.
const auto kBox = hex(
    "cafebabefacedbaddecaf888"
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
    "76fc6ece0f4e1768cddf8853bb2d551b");

TEST(AES256GCM, CombinedFormOfTheStandard) {
  // The fixed vector can be checked in this direction alone, since sealing picks its own nonce and
  // never takes one from the caller.
  EXPECT_EQ(openAES256GCM(kKey, kBox, kAssociated), kPlain);

  auto box = sealAES256GCM(kKey, kPlain, kAssociated);
  ASSERT_EQ(box.size(), kPlain.size() + 28);
  EXPECT_EQ(openAES256GCM(kKey, box, kAssociated), kPlain);
  EXPECT_NE(box, sealAES256GCM(kKey, kPlain, kAssociated)) << "a fresh nonce each time";
  // With no plaintext the box is just nonce and tag, the shortest that opens.
  EXPECT_TRUE(openAES256GCM(kKey, sealAES256GCM(kKey, {}, {}), {}).empty());
}

TEST(AES256GCM, Refusals) {
  auto otherAssociated = kAssociated;
  otherAssociated[0] ^= 1;
  EXPECT_EQ(failure([&] { openAES256GCM(kKey, kBox, otherAssociated); }), CipherError::Case::authenticationFailure);
  // 28 bytes pass the length check, but the last 16 of them are ciphertext read as a tag, so
  // authentication fails. One byte fewer, below, stops at the length check.
  EXPECT_EQ(failure([&] { openAES256GCM(kKey, std::span(kBox).first(28), kAssociated); }),
            CipherError::Case::authenticationFailure);
  EXPECT_EQ(failure([&] { openAES256GCM(kKey, std::span(kBox).first(27), kAssociated); }),
            CipherError::Case::incorrectParameterSize);
  // The box has its full length here, so the call gets past the length check and reaches the key
  // check.
  EXPECT_EQ(failure([&] { openAES256GCM(std::span(kKey).first(31), kBox, kAssociated); }),
            CipherError::Case::incorrectKeySize);
  EXPECT_EQ(failure([&] { sealAES256GCM(std::span(kKey).first(16), kPlain, {}); }),
            CipherError::Case::incorrectKeySize);
}

}  // namespace
}  // namespace nv::net
