/*
 * Builds the TLS material the test server and its clients need: certificates, ECH keys and a
 * server context. makePKI and makeECH produce the inputs, and makeServerContext loads them into a
 * context that the caller must free. The ECH client list is derived from the same key set the
 * server uses, so the two match. Failures while making ECH keys throw std::runtime_error.
 */
#include "tests/exitserver_h3/pki.hpp"

#include "tests/exitserver/in_memory_ca.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/hpke.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace nv::testing::h3 {

// Certificates come from the HTTP/2 exit server's test CA, so both fixtures make them alike.
InMemoryPKI makePKI(const std::vector<std::string>& dnsNames) {
  // Two separate roots: the first signs the leaf, while the second only gives its certificate, so
  // a client trusting that one must reject the server.
  h2::InMemoryCA ca("Neravel Test Root");
  h2::InMemoryCA other("Unrelated Test Root");
  std::vector<std::string> names = dnsNames;
  names.push_back("127.0.0.1");
  names.push_back("::1");
  auto leaf = ca.issue(names);
  return InMemoryPKI{ca.certPEM(), leaf.certPEM, leaf.keyPEM, other.certPEM()};
}

TestECH::~TestECH() {
  // keys stays null if makeECH throws before handing them over, hence the test.
  if (keys) SSL_ECH_KEYS_free(static_cast<SSL_ECH_KEYS*>(keys));
}

std::shared_ptr<TestECH> makeECH(const std::string& publicName) {
  auto out = std::make_shared<TestECH>();
  bssl::ScopedEVP_HPKE_KEY key;
  if (!EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256())) throw std::runtime_error("hpke");
  uint8_t* cfg = nullptr;
  size_t cfgLen = 0;
  // The 1 is the configuration ID and 32 the maximum name length, which guides how clients pad the
  // hidden server name.
  if (!SSL_marshal_ech_config(&cfg, &cfgLen, 1, key.get(), publicName.c_str(), 32))
    throw std::runtime_error("ech config");
  SSL_ECH_KEYS* keys = SSL_ECH_KEYS_new();
  // The 1 marks this as a retry configuration. The marshalling call below writes out only those,
  // so without it the client's list would lack this configuration.
  if (!SSL_ECH_KEYS_add(keys, 1, cfg, cfgLen, key.get())) throw std::runtime_error("ech keys");
  OPENSSL_free(cfg);
  uint8_t* list = nullptr;
  size_t listLen = 0;
  if (!SSL_ECH_KEYS_marshal_retry_configs(keys, &list, &listLen)) throw std::runtime_error("ech list");
  out->configList.assign(list, list + listLen);
  OPENSSL_free(list);
  // From here on the TestECH owns the key set and frees it.
  out->keys = keys;
  return out;
}

std::vector<uint8_t> unsupportedECHConfigList() {
  std::vector<uint8_t> contents = {0x07,        // config id
                                   0x99, 0x99,  // unknown KEM
                                   0x00, 0x04, 1, 2, 3, 4,               // public key
                                   0x00, 0x04, 0x00, 0x01, 0x00, 0x01,  // HKDF-SHA256, AES-128-GCM
                                   32,                                   // maximum name length
                                   11, 'p', 'u', 'b', 'l', 'i', 'c', '.', 't', 'e', 's', 't',
                                   0x00, 0x00};  // no extensions
  // A version and a two-byte length come before the contents. The contents are 30 bytes, so the
  // length is 00 1e; the config is then 34 bytes, and the list starts with 00 22.
  std::vector<uint8_t> config = {0xfe, 0x0d, static_cast<uint8_t>(contents.size() >> 8),
                                 static_cast<uint8_t>(contents.size())};
  config.insert(config.end(), contents.begin(), contents.end());
  std::vector<uint8_t> list = {static_cast<uint8_t>(config.size() >> 8), static_cast<uint8_t>(config.size())};
  list.insert(list.end(), config.begin(), config.end());
  return list;
}

namespace {
// The client's offer is a run of length-prefixed names, such as 02 'h' '3'. The length is checked
// against the end of the buffer before the name is read. The result points into the client's
// buffer without copying, and if no name matches, the handshake fails with an alert.
int selectALPN(SSL*, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen, void* arg) {
  auto* want = static_cast<std::string*>(arg);
  for (unsigned i = 0; i < inLen;) {
    unsigned n = in[i];
    if (i + 1 + n <= inLen && std::string(reinterpret_cast<const char*>(in + i + 1), n) == *want) {
      *out = in + i + 1;
      *outLen = static_cast<uint8_t>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}
}  // namespace

ssl_ctx_st* makeServerContext(const InMemoryPKI& pki, const std::string& alpn, const TestECH* ech) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  // Minimum and maximum are equal because QUIC works only with TLS 1.3 or later.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  BIO* b = BIO_new_mem_buf(pki.certPEM.data(), static_cast<long>(pki.certPEM.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(pki.keyPEM.data(), static_cast<long>(pki.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to certificate and key, so the local ones are released.
  X509_free(cert);
  EVP_PKEY_free(key);
  // Only the address of alpn is stored and it is read at each handshake, which is why the string
  // must outlive the context.
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, const_cast<std::string*>(&alpn));
  // The context takes its own reference to the keys, so TestECH still frees its own.
  if (ech) SSL_CTX_set1_ech_keys(ctx, static_cast<SSL_ECH_KEYS*>(ech->keys));
  return ctx;
}

}  // namespace nv::testing::h3
