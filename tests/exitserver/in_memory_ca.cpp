/*
 * Creates a self-signed P-256 CA and uses it to sign server certificates, handing results out as
 * PEM text. The constructor prepares the CA key and certificate, and issue() then takes its issuer
 * name and signing key from them. Both build on the same key and certificate helpers, and both add
 * every extension before signing, because the signature covers them.
 */
#include "tests/exitserver/in_memory_ca.hpp"

#include <openssl/bn.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace nv::testing::h2 {

namespace {

EVP_PKEY* newKey() {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!ec || !EC_KEY_generate_key(ec)) throw std::runtime_error("ec key");
  EVP_PKEY* k = EVP_PKEY_new();
  // The EVP_PKEY now owns ec; the caller frees the returned key.
  EVP_PKEY_assign_EC_KEY(k, ec);
  return k;
}

std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  const uint8_t* d;
  size_t n;
  BIO_mem_contents(b, &d, &n);
  // d points into the BIO's buffer, so the text is copied before the BIO is freed.
  std::string s(reinterpret_cast<const char*>(d), n);
  BIO_free(b);
  return s;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher writes the private key unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  const uint8_t* d;
  size_t n;
  BIO_mem_contents(b, &d, &n);
  std::string s(reinterpret_cast<const char*>(d), n);
  BIO_free(b);
  return s;
}

// Returns an unsigned certificate without issuer or extensions; the caller adds those and frees
// it.
X509* newCert(EVP_PKEY* key, const std::string& cn) {
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial's encoding needs no extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Starting an hour back tolerates clocks that differ a little; the end is seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>(cn.c_str()), -1, -1, 0);
  return x;
}

void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (!e) throw std::runtime_error("x509 extension");
  // Appends a copy, so e is freed here.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

}  // namespace

InMemoryCA::InMemoryCA(const std::string& cn) {
  key_ = newKey();
  cert_ = newCert(key_, cn);
  // Issuer equal to subject, as a self-signed root needs.
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!X509_sign(cert_, key_, EVP_sha256())) throw std::runtime_error("sign ca");
  certPEM_ = pemOf(cert_);
}

InMemoryCA::~InMemoryCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

InMemoryCA::Leaf InMemoryCA::issue(const std::vector<std::string>& names) const {
  EVP_PKEY* k = newKey();
  // An empty list still gives a usable common name, with no alternative names.
  X509* x = newCert(k, names.empty() ? "leaf" : names[0]);
  X509_set_issuer_name(x, X509_get_subject_name(cert_));
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  for (const auto& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    uint8_t ip[16];
    if (inet_pton(AF_INET, n.c_str(), ip) == 1 || inet_pton(AF_INET6, n.c_str(), ip) == 1) {
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(os, ip, n.find(':') == std::string::npos ? 4 : 16);
      GENERAL_NAME_set0_value(g, GEN_IPADD, os);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
    }
    // Ownership moves from value to g to gens, so freeing gens frees them all.
    sk_GENERAL_NAME_push(gens, g);
  }
  X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, 0);
  GENERAL_NAMES_free(gens);
  addExt(x, cert_, NID_basic_constraints, "critical,CA:FALSE");
  addExt(x, cert_, NID_ext_key_usage, "serverAuth");
  // Signed with the CA's key_, while the certificate carries the public half of k.
  if (!X509_sign(x, key_, EVP_sha256())) throw std::runtime_error("sign leaf");
  Leaf leaf{pemOf(x), pemOf(k)};
  X509_free(x);
  EVP_PKEY_free(k);
  return leaf;
}

}  // namespace nv::testing::h2
