// A throw-away CA and server certificate made in memory at test start, and ECH keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace nv::testing::h3 {

// A CA, a leaf it signed and an unrelated CA, as PEM text; nothing is written to disk.
struct InMemoryPKI {
  std::string caPEM;      // the root the client trusts
  std::string certPEM;    // leaf for the names below, signed by the CA
  std::string keyPEM;
  std::string otherCaPEM; // an unrelated root, for verification failures
};

// Leaf valid for the DNS names and 127.0.0.1 / ::1.
InMemoryPKI makePKI(const std::vector<std::string>& dnsNames);

struct TestECH {
  std::vector<uint8_t> configList;  // what a client is given
  void* keys = nullptr;             // SSL_ECH_KEYS*, owned
  ~TestECH();
};
// X25519/HKDF-SHA256 ECH keys with the given public name.
std::shared_ptr<TestECH> makeECH(const std::string& publicName);

// A well-formed ECH configuration list whose only configuration uses an unknown KEM, so a
// client accepts it and proceeds without ECH.
std::vector<uint8_t> unsupportedECHConfigList();

// A TLS 1.3 server context for QUIC that selects only alpn (which must outlive it) and serves
// the PKI's leaf.
ssl_ctx_st* makeServerContext(const InMemoryPKI& pki, const std::string& alpn, const TestECH* ech);

}  // namespace nv::testing::h3
