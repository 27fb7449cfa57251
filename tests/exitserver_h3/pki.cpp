#include "tests/exitserver_h3/pki.hpp"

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
namespace {

EVP_PKEY* newKey() {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!ec || !EC_KEY_generate_key(ec)) throw std::runtime_error("ec key");
  EVP_PKEY* k = EVP_PKEY_new();
  EVP_PKEY_assign_EC_KEY(k, ec);
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("x509 extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  (void)issuerKey;
  return x;
}

std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  const uint8_t* p;
  size_t n;
  BIO_mem_contents(b, &p, &n);
  std::string s(reinterpret_cast<const char*>(p), n);
  BIO_free(b);
  return s;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  const uint8_t* p;
  size_t n;
  BIO_mem_contents(b, &p, &n);
  std::string s(reinterpret_cast<const char*>(p), n);
  BIO_free(b);
  return s;
}

X509* makeCA(EVP_PKEY* key, const char* cn) {
  X509* ca = newCert(key, cn, nullptr, key, 1);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, key, EVP_sha256());
  return ca;
}

}  // namespace

TestPKI makePKI(const std::vector<std::string>& dnsNames) {
  TestPKI out;
  EVP_PKEY* caKey = newKey();
  X509* ca = makeCA(caKey, "Neravel Test Root");
  EVP_PKEY* leafKey = newKey();
  X509* leaf = newCert(leafKey, dnsNames.empty() ? "localhost" : dnsNames[0].c_str(), ca, caKey, 2);
  std::string san;
  for (auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  san += (san.empty() ? "" : ",") + std::string("IP:127.0.0.1,IP:::1");
  addExt(leaf, ca, NID_subject_alt_name, san.c_str());
  addExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(leaf, caKey, EVP_sha256());
  out.caPEM = pemOf(ca);
  out.certPEM = pemOf(leaf);
  out.keyPEM = pemOf(leafKey);
  EVP_PKEY* otherKey = newKey();
  X509* other = makeCA(otherKey, "Unrelated Test Root");
  out.otherCaPEM = pemOf(other);
  X509_free(other);
  EVP_PKEY_free(otherKey);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(leafKey);
  return out;
}

TestECH::~TestECH() {
  if (keys) SSL_ECH_KEYS_free(static_cast<SSL_ECH_KEYS*>(keys));
}

std::shared_ptr<TestECH> makeECH(const std::string& publicName) {
  auto out = std::make_shared<TestECH>();
  bssl::ScopedEVP_HPKE_KEY key;
  if (!EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256())) throw std::runtime_error("hpke");
  uint8_t* cfg = nullptr;
  size_t cfgLen = 0;
  if (!SSL_marshal_ech_config(&cfg, &cfgLen, 1, key.get(), publicName.c_str(), 32))
    throw std::runtime_error("ech config");
  SSL_ECH_KEYS* keys = SSL_ECH_KEYS_new();
  if (!SSL_ECH_KEYS_add(keys, 1, cfg, cfgLen, key.get())) throw std::runtime_error("ech keys");
  OPENSSL_free(cfg);
  uint8_t* list = nullptr;
  size_t listLen = 0;
  if (!SSL_ECH_KEYS_marshal_retry_configs(keys, &list, &listLen)) throw std::runtime_error("ech list");
  out->configList.assign(list, list + listLen);
  OPENSSL_free(list);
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
  std::vector<uint8_t> config = {0xfe, 0x0d, static_cast<uint8_t>(contents.size() >> 8),
                                 static_cast<uint8_t>(contents.size())};
  config.insert(config.end(), contents.begin(), contents.end());
  std::vector<uint8_t> list = {static_cast<uint8_t>(config.size() >> 8), static_cast<uint8_t>(config.size())};
  list.insert(list.end(), config.begin(), config.end());
  return list;
}

namespace {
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

ssl_ctx_st* makeServerContext(const TestPKI& pki, const std::string& alpn, const TestECH* ech) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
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
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, const_cast<std::string*>(&alpn));
  if (ech) SSL_CTX_set1_ech_keys(ctx, static_cast<SSL_ECH_KEYS*>(ech->keys));
  return ctx;
}

}  // namespace nv::testing::h3
