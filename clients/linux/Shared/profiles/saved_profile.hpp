// A launch request that passed validation, and the fields the application shows and compares.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/profiles/profile_issue.hpp"

namespace nv::app {

using Bytes = std::vector<uint8_t>;

// Immutable; the validating constructor is the only way to make one. Two profiles are compared
// by their envelope or their key fingerprint, never as a whole.
class SavedProfile {
 public:
  // Moves a managed profile to its new endpoint through the engine, then checks the launch
  // request. Bytes that are not JSON at all throw the JSON reader's own error (DecodeError),
  // unchanged; every other refusal is ProfileIssue::invalid.
  explicit SavedProfile(std::span<const uint8_t> validated);
  // The same as the constructor.
  static SavedProfile validate(std::span<const uint8_t> bytes) { return SavedProfile(bytes); }

  // The launch request as stored, sealed and handed to the engine (after an upgrade, the new text).
  const Bytes& envelope() const { return envelope_; }
  const std::string& origin() const { return origin_; }
  const std::string& transport() const { return transport_; }
  const std::string& dialAddress() const { return dialAddress_; }
  bool requireECH() const { return requireECH_; }
  const std::vector<std::string>& dnsServers() const { return dnsServers_; }
  const std::vector<std::string>& addresses() const { return addresses_; }
  int64_t mtu() const { return mtu_; }
  // SHA-256 of the token's UTF-8 bytes.
  const std::array<uint8_t, 32>& keyFingerprint() const { return keyFingerprint_; }

 private:
  Bytes envelope_;
  std::string origin_;
  std::string transport_;
  std::string dialAddress_;
  bool requireECH_ = false;
  std::vector<std::string> dnsServers_;
  std::vector<std::string> addresses_;
  int64_t mtu_ = 0;
  std::array<uint8_t, 32> keyFingerprint_{};
};

// Text from bytes with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8Lossy(std::span<const uint8_t> bytes);
// True for well-formed UTF-8 (no surrogates, no over-long forms).
bool validUTF8(std::span<const uint8_t> bytes);

}  // namespace nv::app
