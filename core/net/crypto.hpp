// The engine's small crypto needs, kept behind core/net so that BoringSSL stays in one folder.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace nv::net {

using Digest = std::array<uint8_t, 32>;

// Bytes from the system's secure random source; false when it fails.
bool randomBytes(std::span<uint8_t> out);
Digest sha256(std::span<const uint8_t> data);
// SipHash-2-4 of data under a 128-bit key: a keyed hash for values an outsider must not
// predict.
uint64_t keyedHash(const std::array<uint64_t, 2>& key, std::span<const uint8_t> data);
// Must run before any other TLS or crypto call in the process.
void initCrypto();

}  // namespace nv::net
